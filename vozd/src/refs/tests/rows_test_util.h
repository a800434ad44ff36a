// A memory manager for the row tests that counts what it hands out and
// refuses on request, over the leak-checking manager of the services.
#pragma once

#include <cstdint>

#include "core/api/memory.h"

namespace rows_test {

class CountingMemory final : public api::IBaseMemoryManager {
public:
    explicit CountingMemory(api::IBaseMemoryManager* base) : m_base(base) {}

    void* Memset(void* d, int v, size_t n) override { return m_base->Memset(d, v, n); }
    void* Memcpy(void* d, const void* s, size_t n) override { return m_base->Memcpy(d, s, n); }
    int Memcmp(const void* a, const void* b, size_t n) override { return m_base->Memcmp(a, b, n); }
    void* Memmove(void* d, const void* s, size_t n) override { return m_base->Memmove(d, s, n); }
    void* Malloc(size_t size, uint32_t flags) override {
        ++calls;
        if (refuseAfter >= 0 && granted >= refuseAfter) {
            return nullptr;
        }
        ++granted;
        ++live;
        return m_base->Malloc(size, flags);
    }
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        return Malloc(size, flags);
    }
    void Free(void* block) override {
        if (block != nullptr) {
            --live;
        }
        m_base->Free(block);
    }
    void Destroy() override {}

    int64_t calls = 0;         // requests, granted or not
    int64_t granted = 0;       // blocks handed out
    int64_t live = 0;          // blocks not yet returned
    int64_t refuseAfter = -1;  // refuse every request once this many were granted

private:
    api::IBaseMemoryManager* m_base;
};

}  // namespace rows_test
