// Bound sets of tables written together, and the dirty-table entries of a
// tree update. A bound set belongs to the top table of a tree (its owner);
// sets that one transaction touches are joined into one circular list so
// that a single tree update writes them all.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// Flags of a bound set.
inline constexpr uint32_t kRefs3BindUpdatePending = 0x1;  // a tree update of the list is queued
inline constexpr uint32_t kRefs3BindBusy = 0x2;           // the list is being written

// One table queued for the tree update.
struct SmsDirtyTableEntry {
    // Not referenced: the owner's set holds entries of its own tables, and a
    // table leaving takes its entry out (Remove).
    CmsBPlusTable* Table;
    uint32_t Flags;  // 0x2: the table is freed or rewritten whole in this pass
    uint32_t Verb;   // the kind of update asked for (EnqueueTreeUpdate's kind)
    // The object whose identifier is stamped into the page headers.
    const SmsBindable* Object;
};
inline constexpr uint32_t kRefs3DirtyEntryWhole = 0x2;

// A chain of blocks of dirty-table entries.
struct SmsDirtyTableEntries {
    static constexpr uint32_t kPerBlock = 15;
    struct Block {
        Block* Next;
        uint32_t Count;
        SmsDirtyTableEntry Entries[kPerBlock];
    };
    Block* First = nullptr;
    Block* Last = nullptr;
    uint32_t Count = 0;

    // The entry of the table, or null.
    SmsDirtyTableEntry* Find(const CmsBPlusTable* table);
    // A new entry at the end (blocks from `mm`); null when memory runs out.
    SmsDirtyTableEntry* Append(api::IBaseMemoryManager* mm);
    // Takes the table's entry out (the last entry moves into its place).
    void Remove(const CmsBPlusTable* table);
    // Frees the blocks.
    void Clear(api::IBaseMemoryManager* mm);

    // The largest composite embed depth among the entries' tables; 0 for
    // an empty chain.
    uint32_t CalculateHighestEmbedDepth() const;
    // Releases the cached pins of every table in the chain.
    void PurgeTablesInDirtyTableList(CmsTrCtx* ctx);
};

// The bound set of a tree's owner.
struct SmsBindable {
    explicit SmsBindable(api::IBaseMemoryManager* mm);
    ~SmsBindable();
    SmsBindable(const SmsBindable&) = delete;
    SmsBindable& operator=(const SmsBindable&) = delete;

    // Owner of the set (the top table) and the table first bound to it.
    void Bind(CmsBPlusTable* owner);

    // Records the owner's object identifier, a value and a copy of its root
    // data (none: nothing copied). api::kErrNoMemory when the copy fails.
    Result SetIdentifier(const SmsBigIdentifier* identifier, uint64_t value, const uint8_t* data,
                         uint32_t length);

    // Joins `other`'s circular list into this one's: every member then names
    // this set's list head and owner; the larger pending count moves to the
    // head. Nothing when both already share a list.
    void JoinList(SmsBindable* other);
    bool SharesListWith(const SmsBindable* other) const;
    // The head of the list this set is in.
    SmsBindable* ListHead() const { return m_head; }

    // The sets bound in the last binding: a list through m_lastBoundNext.
    // Appends a set once (nothing when it is already on a list).
    void AddToLastBoundList(SmsBindable* other);
    // Unlinks every set of the last-bound list, leaving each link empty.
    void UnbindLastBoundList();
    // Replaces the payload copy by a copy of the payload and its value;
    // kErrNoMemory (the old copy gone) when the bytes cannot be had.
    Result CopyObjectTablePayload();
    // Releases the cached pins of every table of the ring, starting after
    // this set and ending with it.
    void PurgeTablesInBoundSet(CmsTrCtx* ctx);

    api::IBaseMemoryManager* m_memoryManager;
    CmsBPlusTable* m_owner;       // the tree's top table
    CmsBPlusTable* m_firstTable;  // the first table bound to the set
    uint64_t m_identifierLo;
    uint64_t m_identifierHi;
    bool m_hasIdentifier;
    uint64_t m_value;
    // The circular bound list and its head.
    SmsBindable* m_next;
    SmsBindable* m_previous;
    SmsBindable* m_head;
    uint32_t m_flags;
    uint32_t m_pendingCount;
    bool m_joinedOnce;  // the list took its references at its first join
    // Tables queued for the tree update of this set.
    SmsDirtyTableEntries m_dirtyTables;
    // The owner's object-record payload.
    uint8_t* m_payload;
    uint32_t m_payloadLength;
    // Its copy for the object-table pre-copy, with the value.
    uint8_t* m_payloadCopy = nullptr;
    uint32_t m_payloadCopyLength = 0;
    uint64_t m_valueCopy = 0;
    // The last-bound list (head on the binding set, links on the members).
    SmsBindable* m_lastBound = nullptr;
    SmsBindable* m_lastBoundNext = nullptr;
    bool m_onLastBoundList = false;
    // Membership of the volume's queued bound-set list (the volume whose
    // list holds the set, null when on none); counted: the membership holds
    // a reference on the owner, so that a table closed while queued lives
    // until its update has written it.
    CFileSystemRefs* m_queuedOn = nullptr;
    bool m_counted = false;
};

}  // namespace VOZD
