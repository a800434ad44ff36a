// The handle table of image objects. A handle is the slot number plus one in
// its low 32 bits and the slot's generation in its high 32 bits; a released
// slot gets a new generation, so an old handle to it stays refused.
#include <mutex>
#include <vector>

#include "cdb/src/cdb.h"

namespace {

struct Slot {
    void* object;
    uint32_t kind;        // 0 while free
    uint32_t generation;  // never 0
};

std::mutex g_lock;
std::vector<Slot>& Slots() {
    static std::vector<Slot> slots;
    return slots;
}

// Released slots, taken again first: making a handle is one step however
// many there are.
std::vector<uint32_t>& FreeSlots() {
    static std::vector<uint32_t> free;
    return free;
}

// The slot of a live handle of the kind, or null.
Slot* Find(uint64_t handle) {
    const uint64_t index = (handle & 0xFFFFFFFFu);
    const auto generation = static_cast<uint32_t>(handle >> 32);
    std::vector<Slot>& slots = Slots();
    if (index == 0 || index > slots.size()) {
        return nullptr;
    }
    Slot& s = slots[index - 1];
    if (s.kind == 0 || s.generation != generation) {
        return nullptr;
    }
    return &s;
}

}  // namespace

extern "C" {

int cdbi_CreateHandle(void* object, uint32_t kind, uint64_t* handle) {
    if (handle == nullptr) {
        return CDB_INVALID;
    }
    *handle = 0;
    if (object == nullptr || kind == 0) {
        return CDB_INVALID;
    }
    std::lock_guard<std::mutex> hold(g_lock);
    std::vector<Slot>& slots = Slots();
    std::vector<uint32_t>& free = FreeSlots();
    size_t i = slots.size();
    if (!free.empty()) {
        i = free.back();
        free.pop_back();
    } else {
        if (slots.size() >= 0xFFFFFFFEu) {
            return CDB_NO_MEMORY;
        }
        try {
            // Room for the slot's number on the free list once released, so
            // that a release never needs memory.
            if (free.capacity() < slots.size() + 1) {
                free.reserve(2 * (slots.size() + 1));
            }
            slots.push_back(Slot{nullptr, 0, 1});
        } catch (...) {
            return CDB_NO_MEMORY;
        }
    }
    slots[i].object = object;
    slots[i].kind = kind;
    *handle = uint64_t{slots[i].generation} << 32 | (i + 1);
    return 0;
}

int cdbi_ResolveHandle(uint64_t handle, uint32_t kind, void** object) {
    if (object == nullptr) {
        return CDB_INVALID;
    }
    *object = nullptr;
    std::lock_guard<std::mutex> hold(g_lock);
    Slot* s = Find(handle);
    if (s == nullptr || s->kind != kind) {
        return CDB_INVALID;
    }
    *object = s->object;
    return 0;
}

int cdbi_ReleaseHandle(uint64_t handle) {
    std::lock_guard<std::mutex> hold(g_lock);
    Slot* s = Find(handle);
    if (s == nullptr) {
        return CDB_INVALID;
    }
    s->object = nullptr;
    s->kind = 0;
    s->generation = s->generation == 0xFFFFFFFFu ? 1 : s->generation + 1;
    FreeSlots().push_back(static_cast<uint32_t>(s - Slots().data()));
    return 0;
}

}  // extern "C"
