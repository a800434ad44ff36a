// What the table tests share: a memory manager that refuses on request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/memory.h"

namespace table_test {

// Refuses blocks on request, over a real manager.
class RefusingMemory final : public api::IBaseMemoryManager {
public:
    // The inner manager is borrowed and is not destroyed here, so it must outlive this object.
    explicit RefusingMemory(api::IBaseMemoryManager* inner) : m_inner(inner) {}
    void* Memset(void* dst, int value, size_t count) override {
        return m_inner->Memset(dst, value, count);
    }
    void* Memcpy(void* dst, const void* src, size_t count) override {
        return m_inner->Memcpy(dst, src, count);
    }
    int Memcmp(const void* a, const void* b, size_t count) override {
        return m_inner->Memcmp(a, b, count);
    }
    void* Memmove(void* dst, const void* src, size_t count) override {
        return m_inner->Memmove(dst, src, count);
    }
    void* Malloc(size_t size, uint32_t flags) override {
        // The flag is read on each request, so a test can switch refusal on and off between calls.
        if (refuse) {
            return nullptr;
        }
        return m_inner->Malloc(size, flags);
    }
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        // Goes through the overload above, so the refusal covers both forms; the name and number
        // arguments are dropped.
        return Malloc(size, flags);
    }
    // Frees are passed on even while refusing, so blocks handed out earlier can still be given
    // back.
    void Free(void* block) override { m_inner->Free(block); }
    void Destroy() override {}

    bool refuse = false;

private:
    api::IBaseMemoryManager* m_inner;
};

}  // namespace table_test
