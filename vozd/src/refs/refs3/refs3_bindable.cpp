// Bound sets and their dirty-table entries.
#include "vozd/src/refs/refs3/refs3_bindable.h"

#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

// Linear search that returns the first match. The pointer refers to a slot inside a block, so it
// should not be kept across Remove or Clear.
SmsDirtyTableEntry* SmsDirtyTableEntries::Find(const CmsBPlusTable* table) {
    for (Block* b = First; b != nullptr; b = b->Next) {
        for (uint32_t i = 0; i < b->Count; ++i) {
            if (b->Entries[i].Table == table) {
                return &b->Entries[i];
            }
        }
    }
    return nullptr;
}

SmsDirtyTableEntry* SmsDirtyTableEntries::Append(api::IBaseMemoryManager* mm) {
    // Only the last block is filled. With 15 entries per block, the sixteenth Append allocates a
    // second one; if that fails, the chain is unchanged.
    if (Last == nullptr || Last->Count == kPerBlock) {
        auto* block = static_cast<Block*>(mm->Malloc(sizeof(Block), api::kMallocZero));
        if (block == nullptr) {
            return nullptr;
        }
        if (Last == nullptr) {
            First = block;
        } else {
            Last->Next = block;
        }
        Last = block;
    }
    SmsDirtyTableEntry* entry = &Last->Entries[Last->Count++];
    // The slot may still hold the remains of an entry taken out by Remove.
    std::memset(entry, 0, sizeof(*entry));
    ++Count;
    return entry;
}

// Fills the gap with the last entry, so order is not kept: taking A out of A, B, C leaves C, B. A
// pointer held to the moved entry no longer names the same table.
void SmsDirtyTableEntries::Remove(const CmsBPlusTable* table) {
    SmsDirtyTableEntry* entry = Find(table);
    if (entry == nullptr || Last == nullptr || Last->Count == 0) {
        return;
    }
    *entry = Last->Entries[Last->Count - 1];
    --Last->Count;
    --Count;
}

void SmsDirtyTableEntries::Clear(api::IBaseMemoryManager* mm) {
    Block* b = First;
    while (b != nullptr) {
        // Read before the block is freed, as the link lies inside it.
        Block* next = b->Next;
        mm->Free(b);
        b = next;
    }
    First = nullptr;
    Last = nullptr;
    Count = 0;
}

// A new set is a ring of one that heads itself, so the ring code needs no test for null links.
SmsBindable::SmsBindable(api::IBaseMemoryManager* mm)
    : m_memoryManager(mm),
      m_owner(nullptr),
      m_firstTable(nullptr),
      m_identifierLo(0),
      m_identifierHi(0),
      m_hasIdentifier(false),
      m_value(0),
      m_next(this),
      m_previous(this),
      m_head(this),
      m_flags(0),
      m_pendingCount(0),
      m_joinedOnce(false),
      m_payload(nullptr),
      m_payloadLength(0) {}

SmsBindable::~SmsBindable() {
    // Leave whatever list the set was joined into.
    if (m_next != this) {
        // If this set heads the ring, its successor takes over and every remaining member must be
        // told, since members hold the head's address directly.
        SmsBindable* head = m_head == this ? m_next : m_head;
        m_previous->m_next = m_next;
        m_next->m_previous = m_previous;
        if (m_head == this) {
            for (SmsBindable* b = head;; b = b->m_next) {
                b->m_head = head;
                if (b->m_next == head) {
                    break;
                }
            }
        }
    }
    // Clearing needs the memory manager, which the entry chain does not hold itself, so it has to
    // be done explicitly.
    m_dirtyTables.Clear(m_memoryManager);
    if (m_payload != nullptr) {
        m_memoryManager->Free(m_payload);
    }
    if (m_payloadCopy != nullptr) {
        m_memoryManager->Free(m_payloadCopy);
    }
    UnbindLastBoundList();
}

void SmsBindable::Bind(CmsBPlusTable* owner) {
    m_owner = owner;
    m_firstTable = owner;
}

// The new copy is made before the old payload is freed. A shortage therefore leaves the set
// untouched, and `data` may even point into the old payload.
Result SmsBindable::SetIdentifier(const SmsBigIdentifier* identifier, uint64_t value,
                                  const uint8_t* data, uint32_t length) {
    uint8_t* copy = nullptr;
    if (data != nullptr && length != 0) {
        copy = static_cast<uint8_t*>(m_memoryManager->Malloc(length, uint32_t{0}));
        if (copy == nullptr) {
            return api::kErrNoMemory;
        }
        std::memcpy(copy, data, length);
    }
    if (m_payload != nullptr) {
        m_memoryManager->Free(m_payload);
    }
    m_payload = copy;
    m_payloadLength = copy != nullptr ? length : 0;
    // Without an identifier the earlier one stays in force, while payload and value are replaced
    // regardless.
    if (identifier != nullptr) {
        std::memcpy(&m_identifierLo, identifier, 8);
        std::memcpy(&m_identifierHi, reinterpret_cast<const uint8_t*>(identifier) + 8, 8);
        m_hasIdentifier = true;
    }
    m_value = value;
    return api::kOk;
}

// Comparing heads is enough because JoinList and the destructor keep m_head equal throughout a
// ring.
bool SmsBindable::SharesListWith(const SmsBindable* other) const {
    return other != nullptr && other->m_head == m_head;
}

void SmsBindable::JoinList(SmsBindable* other) {
    if (other == nullptr || SharesListWith(other)) {
        return;
    }
    SmsBindable* head = m_head;
    SmsBindable* otherHead = other->m_head;
    // Splice the two rings: head ... tail, otherHead ... otherTail.
    SmsBindable* tail = head->m_previous;
    SmsBindable* otherTail = otherHead->m_previous;
    // Rings A, B and C, D become A, B, C, D: B is linked to C and D back to A. Both tails were
    // read beforehand, as these writes overwrite the links that lead to them.
    tail->m_next = otherHead;
    otherHead->m_previous = tail;
    otherTail->m_next = head;
    head->m_previous = otherTail;
    // The maximum, not the sum: counts 2 and 5 give 5.
    if (otherHead->m_pendingCount > head->m_pendingCount) {
        head->m_pendingCount = otherHead->m_pendingCount;
    }
    // Only m_head is rewritten, and each member keeps its own m_owner. The end test follows the
    // write so that the head itself is covered.
    for (SmsBindable* b = head;; b = b->m_next) {
        b->m_head = head;
        if (b->m_next == head) {
            break;
        }
    }
}

}  // namespace VOZD

namespace VOZD {

namespace {

// Rings and lists are short; the bound stops a damaged one that loops.
constexpr uint32_t kMaxWalk = 1u << 16;

}  // namespace

// Entries without a table or a composite count as depth 0.
uint32_t SmsDirtyTableEntries::CalculateHighestEmbedDepth() const {
    uint32_t depth = 0;
    for (const Block* b = First; b != nullptr; b = b->Next) {
        for (uint32_t i = 0; i < b->Count; ++i) {
            CmsBPlusTable* table = b->Entries[i].Table;
            CmsCompositeBase* composite = table != nullptr ? table->GetComposite() : nullptr;
            if (composite != nullptr && composite->GetDepth() > depth) {
                depth = composite->GetDepth();
            }
        }
    }
    return depth;
}

// Only pins are released; the entries remain queued.
void SmsDirtyTableEntries::PurgeTablesInDirtyTableList(CmsTrCtx* ctx) {
    for (Block* b = First; b != nullptr; b = b->Next) {
        for (uint32_t i = 0; i < b->Count; ++i) {
            CmsBPlusTable* table = b->Entries[i].Table;
            if (table != nullptr) {
                table->ReleaseCachedPinList(ctx, table, true, 0);
            }
        }
    }
}

// Adds at the front, so adding X and then Y gives Y, X. The mark and the link are in the member,
// so a set can be on just one such list at a time.
void SmsBindable::AddToLastBoundList(SmsBindable* other) {
    if (other == nullptr || other->m_onLastBoundList) {
        return;
    }
    other->m_lastBoundNext = m_lastBound;
    other->m_onLastBoundList = true;
    m_lastBound = other;
}

void SmsBindable::UnbindLastBoundList() {
    SmsBindable* b = m_lastBound;
    m_lastBound = nullptr;
    // Clearing each member's mark lets it be added to a list again.
    for (uint32_t i = 0; b != nullptr && i < kMaxWalk; ++i) {
        SmsBindable* next = b->m_lastBoundNext;
        b->m_lastBoundNext = nullptr;
        b->m_onLastBoundList = false;
        b = next;
    }
}

// The old copy goes first, so on a failure there is no copy, its length is 0 and m_valueCopy still
// has its earlier value. An empty payload succeeds and copies only the value.
Result SmsBindable::CopyObjectTablePayload() {
    if (m_payloadCopy != nullptr) {
        m_memoryManager->Free(m_payloadCopy);
        m_payloadCopy = nullptr;
    }
    m_payloadCopyLength = 0;
    if (m_payload != nullptr && m_payloadLength != 0) {
        m_payloadCopy =
            static_cast<uint8_t*>(m_memoryManager->Malloc(m_payloadLength, uint32_t{0}));
        if (m_payloadCopy == nullptr) {
            return api::kErrNoMemory;
        }
        std::memcpy(m_payloadCopy, m_payload, m_payloadLength);
        m_payloadCopyLength = m_payloadLength;
    }
    m_valueCopy = m_value;
    return api::kOk;
}

void SmsBindable::PurgeTablesInBoundSet(CmsTrCtx* ctx) {
    SmsBindable* b = m_next;
    for (uint32_t i = 0; b != nullptr && i < kMaxWalk; ++i) {
        if (b->m_owner != nullptr) {
            b->m_owner->ReleaseCachedPinList(ctx, b->m_owner, true, 0);
        }
        // Tested after the release, so this set is handled last; in a ring of one it is handled
        // exactly once.
        if (b == this) {
            break;
        }
        b = b->m_next;
    }
}

}  // namespace VOZD
