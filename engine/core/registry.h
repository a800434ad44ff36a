// The service registry: a list of (id, pointer) entries in the memory of the
// manager it was created from.
#pragma once

#include <cstdint>

#include "core/api/interface.h"
#include "core/api/memory.h"

namespace api {

class UInterface final : public IInterface {
public:
    // An empty registry; null for a null manager or when memory runs out.
    static UInterface* Create(IBaseMemoryManager* mm);

    UInterface(const UInterface&) = delete;
    UInterface& operator=(const UInterface&) = delete;

    // Frees the entries and the registry; the services stay untouched.
    void Destroy() override;
    void* QueryInterface(uint32_t id) override;
    // Replaces the pointer of a known id (null withdraws the service).
    int32_t SaveInterface(uint32_t id, void* service) override;

private:
    struct Link {
        Link* next;
        Link* prev;
    };
    struct Entry {
        Link link;  // first, so that a Link of an entry is the entry
        uint32_t id;
        void* service;
    };
    static_assert(sizeof(Entry) == 32);

    explicit UInterface(IBaseMemoryManager* mm);
    ~UInterface() = default;

    Entry* Find(uint32_t id);

    IBaseMemoryManager* m_mm;
    Link m_head;  // sentinel of the circular list
};

}  // namespace api
