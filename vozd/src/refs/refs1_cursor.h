// Cursors of the ReFS 1.x tables: the state of one enumeration (table, the
// key it started from, the row it stands on, a private copy of the entry it
// found and the lookup stack that keeps that entry's pages pinned). The
// table's enumeration moves the cursor; the cursor kind decides which rows
// match.
#pragma once

#include <cstdint>

#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// Cursor flags.
inline constexpr uint32_t kRefs1CursorModeMask = 0x3;     // enumeration mode, set by the table
inline constexpr uint32_t kRefs1CursorFresh = 0x8;        // set on every (re)initialisation
inline constexpr uint32_t kRefs1CursorMeta = 0x10;        // meta comparison mode
inline constexpr uint32_t kRefs1CursorWholeEntry = 0x40;  // keep whole entries in the buffer

inline constexpr uint32_t kRefs1CursorInlineEntry = 80;

// Link of a cursor in its transaction's list of active cursors; self-linked
// when not listed.
struct SmsCursorLink1 {
    SmsCursorLink1* Next;
    SmsCursorLink1* Prev;
    CmsTableCursor1* Owner;  // null in a list head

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
    void InsertAfter(SmsCursorLink1* head) {
        Next = head->Next;
        Prev = head;
        head->Next->Prev = this;
        head->Next = this;
    }
};

class CmsTableCursor1 : public UMemBased {
public:
    explicit CmsTableCursor1(api::IBaseMemoryManager* mm);
    virtual ~CmsTableCursor1();
    CmsTableCursor1(const CmsTableCursor1&) = delete;
    CmsTableCursor1& operator=(const CmsTableCursor1&) = delete;

    // 0: the row matches; kNtNoMatch: skip it and go on; kNtNoMoreMatches:
    // end the enumeration.
    virtual Result Match(CmsTransactionCore1* core, const CmsKey* candidate) = 0;

    // Copies the entry the lookup stack found into the entry buffer and
    // points the current row at it. kErrNoMemory when a larger buffer cannot
    // be had (a cursor with an enumerated table is cleaned first).
    Result UpdateCursorFromFoundIndexEntry(CmsTransactionCore1* core);

    // Frees an entry buffer grown beyond the inline one and goes back to the
    // inline buffer.
    void FreeGrownEntryBuffer();
    bool HasGrownEntryBuffer() const;

    // Fields read and moved by the tables' enumeration.
    uint32_t Flags = 0;
    const SmsPropertyDef1* PropertyDef = nullptr;
    CmsTable1* Table = nullptr;
    CmsKey MatchKey{};
    CmsRow CurrentRow{};
    // Private copy of the found entry; its first 32-bit word holds the
    // buffer's capacity between copies.
    SmsIndexEntry1* EntryBuffer = nullptr;
    // The table being enumerated; null when the cursor is detached.
    CmsTable1* EnumeratedTable = nullptr;
    SmsCursorLink1 ListNode{};
    uint64_t* PositionWord = nullptr;
    uint64_t Position[2]{};
    alignas(8) uint8_t InlineEntry[kRefs1CursorInlineEntry]{};
    CmsTransactionCore1* Transaction = nullptr;
    SmsLookupStack1 LookupStack{};
};

// Every row matches. The transaction context's pooled cursors are of this
// kind and re-initialised for each use.
class CmsMatchAllCursor1 : public CmsTableCursor1 {
public:
    explicit CmsMatchAllCursor1(api::IBaseMemoryManager* mm);
    Result Match(CmsTransactionCore1* core, const CmsKey* candidate) override;

    // Detaches the cursor (the table cleans a cursor still enumerating,
    // releasing its pinned pages first), frees a grown entry buffer and,
    // when a table is given, starts it on the table from the row.
    void ReInit(CmsTable1* table, const CmsRow* row);
};

// Rows whose key equals the match key under the key-pair rule; other rows
// are skipped.
class CmsMatchKeyPairCursor1 : public CmsTableCursor1 {
public:
    // unused: a flag callers pass that the cursor does not read.
    CmsMatchKeyPairCursor1(CmsTable1* table, const CmsRow* row, api::IBaseMemoryManager* mm,
                           bool meta, bool unused);
    Result Match(CmsTransactionCore1* core, const CmsKey* candidate) override;

    uint32_t KeyRule = 9;
};

// Rows whose key, without its 8-byte meta prefix, equals the match key's;
// the first other row ends the enumeration (the chunks of one meta row).
class CmsMetaCursor1 : public CmsTableCursor1 {
public:
    CmsMetaCursor1(CmsTable1* table, const CmsRow* row, api::IBaseMemoryManager* mm,
                   uint32_t keyRule);
    Result Match(CmsTransactionCore1* core, const CmsKey* candidate) override;

    uint32_t KeyRule = 0;
};

// Rows whose first 64-bit key word has the same upper 32 bits as the match
// key's.
class CmsMatchLongCursor1 : public CmsTableCursor1 {
public:
    CmsMatchLongCursor1(CmsTable1* table, const CmsRow* row, api::IBaseMemoryManager* mm);
    Result Match(CmsTransactionCore1* core, const CmsKey* candidate) override;
};

}  // namespace VOZD
