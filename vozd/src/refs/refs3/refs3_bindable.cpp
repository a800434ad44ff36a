// Bound sets and their dirty-table entries.
#include "vozd/src/refs/refs3/refs3_bindable.h"

#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"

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

void SmsDirtyTableEntries::Clear(api::IBaseMemoryManager* mm) {
    Block* b = First;
    while (b != nullptr) {
        Block* next = b->Next;
        for (uint32_t i = 0; i < b->Count; ++i) {
            if (b->Entries[i].Table != nullptr) {
                b->Entries[i].Table->Release();
            }
        }
        mm->Free(b);
        b = next;
    }
    First = nullptr;
    Last = nullptr;
    Count = 0;
}

SmsBindable::SmsBindable(api::IBaseMemoryManager* mm)
    : MemoryManager(mm),
      Owner(nullptr),
      FirstTable(nullptr),
      IdentifierLo(0),
      IdentifierHi(0),
      HasIdentifier(false),
      Value(0),
      Next(this),
      Previous(this),
      Head(this),
      Flags(0),
      PendingCount(0),
      JoinedOnce(false),
      Payload(nullptr),
      PayloadLength(0) {}

SmsBindable::~SmsBindable() {
    // Leave whatever list the set was joined into.
    if (Next != this) {
        SmsBindable* head = Head == this ? Next : Head;
        Previous->Next = Next;
        Next->Previous = Previous;
        if (Head == this) {
            for (SmsBindable* b = head;; b = b->Next) {
                b->Head = head;
                if (b->Next == head) {
                    break;
                }
            }
        }
    }
    DirtyTables.Clear(MemoryManager);
    if (Payload != nullptr) {
        MemoryManager->Free(Payload);
    }
}

void SmsBindable::Bind(CmsBPlusTable* owner) {
    Owner = owner;
    FirstTable = owner;
}

Result SmsBindable::SetIdentifier(const SmsBigIdentifier* identifier, uint64_t value,
                                  const uint8_t* data, uint32_t length) {
    uint8_t* copy = nullptr;
    if (data != nullptr && length != 0) {
        copy = static_cast<uint8_t*>(MemoryManager->Malloc(length, uint32_t{0}));
        if (copy == nullptr) {
            return api::kErrNoMemory;
        }
        std::memcpy(copy, data, length);
    }
    if (Payload != nullptr) {
        MemoryManager->Free(Payload);
    }
    Payload = copy;
    PayloadLength = copy != nullptr ? length : 0;
    if (identifier != nullptr) {
        std::memcpy(&IdentifierLo, identifier, 8);
        std::memcpy(&IdentifierHi, reinterpret_cast<const uint8_t*>(identifier) + 8, 8);
        HasIdentifier = true;
    }
    Value = value;
    return api::kOk;
}

bool SmsBindable::SharesListWith(const SmsBindable* other) const {
    return other != nullptr && other->Head == Head;
}

void SmsBindable::JoinList(SmsBindable* other) {
    if (other == nullptr || SharesListWith(other)) {
        return;
    }
    SmsBindable* head = Head;
    SmsBindable* otherHead = other->Head;
    // Splice the two rings: head ... tail, otherHead ... otherTail.
    SmsBindable* tail = head->Previous;
    SmsBindable* otherTail = otherHead->Previous;
    tail->Next = otherHead;
    otherHead->Previous = tail;
    otherTail->Next = head;
    head->Previous = otherTail;
    if (otherHead->PendingCount > head->PendingCount) {
        head->PendingCount = otherHead->PendingCount;
    }
    for (SmsBindable* b = head;; b = b->Next) {
        b->Head = head;
        if (b->Next == head) {
            break;
        }
    }
}

}  // namespace VOZD
