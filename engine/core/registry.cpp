/*
 * Keeps services as (id, pointer) entries in a circular doubly linked list with a sentinel inside
 * the registry object. Saving and querying both go through the same linear search by id. The
 * registry and its entries come from one memory manager and go back to it in Destroy.
 */
#include "registry.h"

#include <new>

#include "core/api/result.h"

namespace api {

// An empty list is the sentinel linked to itself, so inserting and walking need no null checks.
UInterface::UInterface(IBaseMemoryManager* mm) : m_mm(mm) {
    m_head.next = &m_head;
    m_head.prev = &m_head;
}

UInterface* UInterface::Create(IBaseMemoryManager* mm) {
    if (mm == nullptr) {
        return nullptr;
    }
    void* block = mm->Malloc(sizeof(UInterface), uint32_t{0});
    if (block == nullptr) {
        return nullptr;
    }
    return new (block) UInterface(mm);
}

void UInterface::Destroy() {
    IBaseMemoryManager* mm = m_mm;
    Link* link = m_head.next;
    while (link != &m_head) {
        // Read before the entry is freed, since the link lies inside it.
        Link* next = link->next;
        mm->Free(reinterpret_cast<Entry*>(link));
        link = next;
    }
    // The destructor ends m_mm's lifetime, hence the local copy used for the last Free.
    this->~UInterface();
    mm->Free(this);
}

UInterface::Entry* UInterface::Find(uint32_t id) {
    for (Link* link = m_head.next; link != &m_head; link = link->next) {
        Entry* entry = reinterpret_cast<Entry*>(link);
        if (entry->id == id) {
            return entry;
        }
    }
    return nullptr;
}

void* UInterface::QueryInterface(uint32_t id) {
    Entry* entry = Find(id);
    return entry != nullptr ? entry->service : nullptr;
}

int32_t UInterface::SaveInterface(uint32_t id, void* service) {
    if (Entry* entry = Find(id)) {
        entry->service = service;
        return 0;
    }
    void* block = m_mm->Malloc(sizeof(Entry), uint32_t{0});
    if (block == nullptr) {
        return static_cast<int32_t>(kErrNoMemory);
    }
    // The new entry takes the old first link before the head is changed.
    Entry* entry = new (block) Entry{{m_head.next, &m_head}, id, service};
    m_head.next->prev = &entry->link;
    m_head.next = &entry->link;
    return 0;
}

IInterface* BASE_CreateIInterface(IBaseMemoryManager* mm) {
    return UInterface::Create(mm);
}

}  // namespace api

namespace core {

api::IInterface* BASE_CreateIInterface(api::IBaseMemoryManager* mm) {
    return api::BASE_CreateIInterface(mm);
}

}  // namespace core
