// Counting allocator over the system heap (or over a parent manager) and a
// byte-budgeted allocator over a parent.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "lock.h"

namespace core {

// Bytes in front of every block: the size the caller asked for.
inline constexpr size_t kBlockHeader = 8;

class TMemMgr : public api::IMemoryManager {
public:
    // A root manager over the system heap.
    TMemMgr(api::IBaseLog* log, uint32_t flags);
    // A child manager; holds a reference on the parent when it is not null.
    TMemMgr(api::IMemoryManager* parent, api::IBaseLog* log, uint32_t flags);

    TMemMgr(const TMemMgr&) = delete;
    TMemMgr& operator=(const TMemMgr&) = delete;

    using api::IMemoryManager::Malloc;

    void* Memset(void* dst, int value, size_t count) override;
    void* Memcpy(void* dst, const void* src, size_t count) override;
    int Memcmp(const void* a, const void* b, size_t count) override;
    void* Memmove(void* dst, const void* src, size_t count) override;
    void* Malloc(size_t size, uint32_t flags) override;
    void Free(void* block) override;
    void* Malloc(size_t size, const char* file, int line, uint32_t flags) override;
    void Destroy() override;

    uint32_t AddRef() override;
    uint32_t Release() override;
    int32_t Check() override;
    int32_t GetStat(MemStat* out) override;
    int32_t CreateMemoryManager(uint32_t flags, api::IMemoryManager** out) override;
    int32_t CreateMemoryManager(uint32_t flags, uint64_t limit,
                                api::ILimitedMManager** out) override;

protected:
    // Writes the statistics report and releases the parent. Reached through
    // Release only.
    virtual ~TMemMgr();

private:
    api::IMemoryManager* m_parent;
    api::IBaseLog* m_log;  // not owned
    uint32_t m_flags;      // stored, not interpreted
    std::atomic<uint32_t> m_refs{1};
    // Any thread may allocate and free: every counter is atomic.
    std::atomic<uint64_t> m_peak{0};
    std::atomic<uint64_t> m_inUse{0};
    std::atomic<uint64_t> m_allocs{0};
    std::atomic<uint64_t> m_frees{0};
};

class TMemMgrLimit : public api::ILimitedMManager {
public:
    // Holds a reference on the parent when it is not null; unlimited until a
    // limit is set.
    TMemMgrLimit(api::IMemoryManager* parent, uint32_t flags);

    TMemMgrLimit(const TMemMgrLimit&) = delete;
    TMemMgrLimit& operator=(const TMemMgrLimit&) = delete;

    using api::ILimitedMManager::CreateMemoryManager;
    using api::ILimitedMManager::Malloc;

    void* Memset(void* dst, int value, size_t count) override;
    void* Memcpy(void* dst, const void* src, size_t count) override;
    int Memcmp(const void* a, const void* b, size_t count) override;
    void* Memmove(void* dst, const void* src, size_t count) override;
    void* Malloc(size_t size, uint32_t flags) override;
    void Free(void* block) override;
    void* Malloc(size_t size, const char* file, int line, uint32_t flags) override;
    void Destroy() override;

    uint32_t AddRef() override;
    uint32_t Release() override;
    int32_t Check() override;
    int32_t GetStat(MemStat* out) override;
    int32_t CreateMemoryManager(uint32_t flags, api::IMemoryManager** out) override;
    int32_t CreateMemoryManager(uint32_t flags, uint64_t limit,
                                api::ILimitedMManager** out) override;

    uint64_t GetRamSize() const override;
    void SetMemoryLimit(uint64_t limit) override;
    uint64_t GetMemoryLimit() const override;

    // Bytes handed out through this manager and not yet freed.
    uint64_t GetBytesInUse() const;

protected:
    virtual ~TMemMgrLimit();

private:
    api::IMemoryManager* m_parent;
    uint32_t m_flags;  // stored, not interpreted
    std::atomic<uint32_t> m_refs{1};
    std::atomic<uint64_t> m_limit{~uint64_t{0}};
    uint64_t m_inUse = 0;  // under m_lock
    mutable t_mutex m_lock;
};

}  // namespace core
