// What the map tests share: a memory manager over the services' leak-checking
// one that refuses on request (every block, blocks above a size, or every
// block after a count).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/memory.h"

namespace maps_test {

class RefusingMemory final : public api::IBaseMemoryManager {
public:
    explicit RefusingMemory(api::IBaseMemoryManager* inner) : m_inner(inner) {}

    void* Memset(void* d, int v, size_t n) override { return m_inner->Memset(d, v, n); }
    void* Memcpy(void* d, const void* s, size_t n) override { return m_inner->Memcpy(d, s, n); }
    int Memcmp(const void* a, const void* b, size_t n) override { return m_inner->Memcmp(a, b, n); }
    void* Memmove(void* d, const void* s, size_t n) override { return m_inner->Memmove(d, s, n); }
    void* Malloc(size_t size, uint32_t flags) override {
        ++calls;
        if (refuse || size > refuseAbove || (refuseAfter >= 0 && granted >= refuseAfter))
            return nullptr;
        ++granted;
        ++live;
        return m_inner->Malloc(size, flags);
    }
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        return Malloc(size, flags);
    }
    void Free(void* block) override {
        if (block != nullptr)
            --live;
        m_inner->Free(block);
    }
    void Destroy() override {}

    bool refuse = false;
    size_t refuseAbove = SIZE_MAX;  // refuse blocks larger than this
    int64_t refuseAfter = -1;       // refuse once this many blocks were given
    int64_t calls = 0;
    int64_t granted = 0;
    int64_t live = 0;

private:
    api::IBaseMemoryManager* m_inner;
};

}  // namespace maps_test
