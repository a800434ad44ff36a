// Bound sets and their dirty-table entries.
#include "vozd/src/refs/refs3/refs3_bindable.h"

#include <cstring>

namespace VOZD {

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
    std::memset(entry, 0, sizeof(*entry));
    ++Count;
    return entry;
}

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
        Block* next = b->Next;
        mm->Free(b);
        b = next;
    }
    First = nullptr;
    Last = nullptr;
    Count = 0;
}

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
    m_dirtyTables.Clear(m_memoryManager);
    if (m_payload != nullptr) {
        m_memoryManager->Free(m_payload);
    }
}

void SmsBindable::Bind(CmsBPlusTable* owner) {
    m_owner = owner;
    m_firstTable = owner;
}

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
    if (identifier != nullptr) {
        std::memcpy(&m_identifierLo, identifier, 8);
        std::memcpy(&m_identifierHi, reinterpret_cast<const uint8_t*>(identifier) + 8, 8);
        m_hasIdentifier = true;
    }
    m_value = value;
    return api::kOk;
}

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
    tail->m_next = otherHead;
    otherHead->m_previous = tail;
    otherTail->m_next = head;
    head->m_previous = otherTail;
    if (otherHead->m_pendingCount > head->m_pendingCount) {
        head->m_pendingCount = otherHead->m_pendingCount;
    }
    for (SmsBindable* b = head;; b = b->m_next) {
        b->m_head = head;
        if (b->m_next == head) {
            break;
        }
    }
}

}  // namespace VOZD

namespace VOZD {

uint32_t SmsDirtyTableEntries::CalculateHighestEmbedDepth() const {
    return 0;
}
void SmsDirtyTableEntries::PurgeTablesInDirtyTableList(CmsTrCtx*) {}
void SmsBindable::AddToLastBoundList(SmsBindable*) {}
void SmsBindable::UnbindLastBoundList() {}
Result SmsBindable::CopyObjectTablePayload() {
    return api::kOk;
}
void SmsBindable::PurgeTablesInBoundSet(CmsTrCtx*) {}

}  // namespace VOZD
