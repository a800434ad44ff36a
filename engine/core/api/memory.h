// Memory manager interfaces. Every engine object allocates through the
// manager it was created with; blocks are preceded by a 64-bit size word and
// are 8-byte aligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace api {

class ILimitedMManager;
class IMemoryManager;

inline constexpr uint32_t kMallocZero = 1;  // zero-fill the block

class IBaseMemoryManager {
public:
    virtual void* Memset(void* dst, int value, size_t count) = 0;
    virtual void* Memcpy(void* dst, const void* src, size_t count) = 0;
    virtual int Memcmp(const void* a, const void* b, size_t count) = 0;
    virtual void* Memmove(void* dst, const void* src, size_t count) = 0;
    virtual void* Malloc(size_t size, uint32_t flags) = 0;
    virtual void Free(void* block) = 0;
    // File and line are accepted for call sites that pass them and ignored.
    virtual void* Malloc(size_t size, const char* file, int line, uint32_t flags) = 0;
    // Drops the caller's reference.
    virtual void Destroy() = 0;

    void* Malloc(size_t size) { return Malloc(size, uint32_t{0}); }

protected:
    ~IBaseMemoryManager() = default;
};

class IMemoryManager : public IBaseMemoryManager {
public:
    struct MemStat {
        uint64_t frees;
        uint64_t allocations;
        uint64_t bytesInUse;
        uint64_t peakBytes;
    };

    using IBaseMemoryManager::Malloc;

    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual int32_t Check() = 0;
    virtual int32_t GetStat(MemStat* out) = 0;
    // A child manager stacked on this one.
    virtual int32_t CreateMemoryManager(uint32_t flags, IMemoryManager** out) = 0;
    // A child manager with a byte budget.
    virtual int32_t CreateMemoryManager(uint32_t flags, uint64_t limit, ILimitedMManager** out) = 0;

protected:
    ~IMemoryManager() = default;
};

class ILimitedMManager : public IMemoryManager {
public:
    using IMemoryManager::CreateMemoryManager;
    using IMemoryManager::Malloc;

    // The machine's physical memory in bytes, 0 when it cannot be told.
    virtual uint64_t GetRamSize() const = 0;
    virtual void SetMemoryLimit(uint64_t limit) = 0;
    virtual uint64_t GetMemoryLimit() const = 0;

protected:
    ~ILimitedMManager() = default;
};

// Base of objects that live in the memory of the manager they hold. The
// manager is also kept in front of the object, so deleting through any base
// pointer (with a virtual destructor) returns the block to the right manager.
template <class T>
class CMemBased {
public:
    explicit CMemBased(IMemoryManager* mm) : m_pMemMgr(mm) {}

    IMemoryManager* GetMemMgr() const { return m_pMemMgr; }

    static void* operator new(size_t size, IBaseMemoryManager* mm) noexcept {
        if (mm == nullptr) {
            return nullptr;
        }
        auto* block = static_cast<unsigned char*>(mm->Malloc(size + kHeader, uint32_t{0}));
        if (block == nullptr) {
            return nullptr;
        }
        *reinterpret_cast<IBaseMemoryManager**>(block) = mm;
        return block + kHeader;
    }
    static void operator delete(void* p) noexcept {
        if (p == nullptr) {
            return;
        }
        auto* block = static_cast<unsigned char*>(p) - kHeader;
        (*reinterpret_cast<IBaseMemoryManager**>(block))->Free(block);
    }
    // Used only when a constructor throws.
    static void operator delete(void* p, IBaseMemoryManager*) noexcept { operator delete(p); }

protected:
    ~CMemBased() = default;

    IMemoryManager* m_pMemMgr;

private:
    static constexpr size_t kHeader = 8;
};

// Creates a T in mm's memory; null when the memory runs out.
template <class T, class... Args>
T* MemNew(IBaseMemoryManager* mm, Args&&... args) {
    return new (mm) T(std::forward<Args>(args)...);
}

}  // namespace api
