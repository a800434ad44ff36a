/*
 * Hands out memory blocks that carry their size in a word in front of the address returned, so
 * that Free can correct the byte count unaided. TMemMgr keeps statistics and draws on the C heap
 * or on its parent; TMemMgrLimit enforces a byte limit and puts its own size word inside its
 * parent's block. A block must go back to the manager that gave it, since each layer undoes its
 * own count and header. Managers are reference counted and hold their parent, so a parent outlives
 * its children.
 */
#include "mem_mgr.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/api/result.h"

namespace core {

namespace {

constexpr int32_t Code(api::Result r) {
    return static_cast<int32_t>(r);
}

// Largest request whose block still fits size_t with its size word.
constexpr size_t kMaxRequest = ~size_t{0} - kBlockHeader;

// Works only on a block that is still allocated. Copying with memcpy avoids any demand on the
// alignment of the word.
uint64_t SizeWord(const void* block) {
    uint64_t size;
    std::memcpy(&size, static_cast<const unsigned char*>(block) - kBlockHeader, sizeof(size));
    return size;
}

// Takes the start of the raw storage and returns the address past the header; freeing has to step
// back by the same kBlockHeader.
void* StampBlock(void* raw, uint64_t size) {
    std::memcpy(raw, &size, sizeof(size));
    return static_cast<unsigned char*>(raw) + kBlockHeader;
}

}  // namespace

// --- TMemMgr ---------------------------------------------------------------

TMemMgr::TMemMgr(api::IBaseLog* log, uint32_t flags)
    : m_parent(nullptr), m_log(log), m_flags(flags) {}

// The reference keeps the parent alive for as long as this manager may pass blocks to it. None is
// taken on the log, which must still exist when the destructor writes to it.
TMemMgr::TMemMgr(api::IMemoryManager* parent, api::IBaseLog* log, uint32_t flags)
    : m_parent(parent), m_log(log), m_flags(flags) {
    if (m_parent != nullptr) {
        m_parent->AddRef();
    }
}

TMemMgr::~TMemMgr() {
    if (m_log != nullptr) {
        uint64_t peak = m_peak.load();
        // Above 1 MiB the peak is shown in MB, otherwise in kB, both rounded down: 1572864 bytes
        // print as 1MB, with the exact count beside it.
        bool big = peak > 0x100000;
        m_log->Trace(api::kLogInfo, 4, "MemoryManager statistic:");
        m_log->Trace(api::kLogInfo, 4, "Peak usage %u%s (%llu bytes), leak %llu bytes",
                     static_cast<unsigned>(big ? peak >> 20 : peak >> 10), big ? "MB" : "kB",
                     static_cast<unsigned long long>(peak),
                     static_cast<unsigned long long>(m_inUse.load()));
        m_log->Trace(api::kLogInfo, 4, "    Malloc   %llu",
                     static_cast<unsigned long long>(m_allocs.load()));
        m_log->Trace(api::kLogInfo, 4, "    Free     %llu",
                     static_cast<unsigned long long>(m_frees.load()));
    }
    // This may drop the last reference and destroy the parent, so it comes after everything else.
    if (m_parent != nullptr) {
        m_parent->Release();
    }
}

void* TMemMgr::Memset(void* dst, int value, size_t count) {
    return std::memset(dst, value, count);
}

void* TMemMgr::Memcpy(void* dst, const void* src, size_t count) {
    return std::memcpy(dst, src, count);
}

int TMemMgr::Memcmp(const void* a, const void* b, size_t count) {
    return std::memcmp(a, b, count);
}

void* TMemMgr::Memmove(void* dst, const void* src, size_t count) {
    return std::memmove(dst, src, count);
}

// With a parent, the block comes back already stamped and gets no second header here. Counters
// change only once the memory has been obtained. A size of 0 without a parent still gives a real
// block, which must be freed.
void* TMemMgr::Malloc(size_t size, uint32_t flags) {
    void* block;
    if (m_parent != nullptr) {
        block = m_parent->Malloc(size, flags);
        if (block == nullptr) {
            return nullptr;
        }
    } else {
        // A size near the top of the range would wrap the block size and
        // hand out a block shorter than asked for.
        if (size > kMaxRequest) {
            return nullptr;
        }
        void* raw = (flags & api::kMallocZero) != 0 ? std::calloc(1, size + kBlockHeader)
                                                    : std::malloc(size + kBlockHeader);
        if (raw == nullptr) {
            return nullptr;
        }
        block = StampBlock(raw, size);
    }
    uint64_t now = m_inUse.fetch_add(size, std::memory_order_relaxed) + size;
    uint64_t peak = m_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends as soon as another thread has stored a
    // value at least as high. With now 300 and peak 200, a rival's 350 stops it and stays in
    // place.
    while (now > peak && !m_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    m_allocs.fetch_add(1, std::memory_order_relaxed);
    return block;
}

// The two unnamed arguments have no effect on the block or the statistics.
void* TMemMgr::Malloc(size_t size, const char*, int, uint32_t flags) {
    return Malloc(size, flags);
}

void TMemMgr::Free(void* block) {
    if (block == nullptr) {
        return;
    }
    // The size must be read before the block is given back. In a manager with a parent, this is
    // the word the parent wrote.
    m_inUse.fetch_sub(SizeWord(block), std::memory_order_relaxed);
    m_frees.fetch_add(1, std::memory_order_relaxed);
    if (m_parent != nullptr) {
        m_parent->Free(block);
    } else {
        std::free(static_cast<unsigned char*>(block) - kBlockHeader);
    }
}

// Gives up one reference; the manager lives on while others hold it.
void TMemMgr::Destroy() {
    Release();
}

uint32_t TMemMgr::AddRef() {
    return m_refs.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t TMemMgr::Release() {
    // Acquire-release order makes the work of threads that released earlier visible to the one
    // that deletes. The count is kept in a local because the object may be gone by the return.
    uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

int32_t TMemMgr::Check() {
    return 0;
}

int32_t TMemMgr::GetStat(MemStat* out) {
    if (out == nullptr) {
        return Code(api::kErrInvalid);
    }
    // The four values are read one by one, so while other threads allocate they need not belong to
    // the same moment.
    out->frees = m_frees.load(std::memory_order_relaxed);
    out->allocations = m_allocs.load(std::memory_order_relaxed);
    out->bytesInUse = m_inUse.load(std::memory_order_relaxed);
    out->peakBytes = m_peak.load(std::memory_order_relaxed);
    return 0;
}

// Managers live on the system heap beside the root: their own storage is not
// engine data and must not count against a budget or show up as a leak.
int32_t TMemMgr::CreateMemoryManager(uint32_t flags, api::IMemoryManager** out) {
    if (out == nullptr) {
        return Code(api::kErrInvalid);
    }
    // The child shares this manager's log and takes a reference on this manager. If the allocation
    // fails, the caller's pointer becomes null as well.
    TMemMgr* child = new (std::nothrow) TMemMgr(this, m_log, flags);
    *out = child;
    return child != nullptr ? 0 : Code(api::kErrNoMemory);
}

int32_t TMemMgr::CreateMemoryManager(uint32_t flags, uint64_t limit, api::ILimitedMManager** out) {
    if (out == nullptr) {
        return Code(api::kErrInvalid);
    }
    TMemMgrLimit* child = new (std::nothrow) TMemMgrLimit(this, flags);
    if (child != nullptr) {
        // The limit is set before the caller receives the pointer, so no request can run under the
        // initial value.
        child->SetMemoryLimit(limit);
    }
    *out = child;
    return child != nullptr ? 0 : Code(api::kErrNoMemory);
}

// --- TMemMgrLimit ----------------------------------------------------------

TMemMgrLimit::TMemMgrLimit(api::IMemoryManager* parent, uint32_t flags)
    : m_parent(parent), m_flags(flags) {
    MutexInit(&m_lock);
    if (m_parent != nullptr) {
        m_parent->AddRef();
    }
}

TMemMgrLimit::~TMemMgrLimit() {
    if (m_parent != nullptr) {
        m_parent->Release();
    }
    MutexDestroy(&m_lock);
}

void* TMemMgrLimit::Memset(void* dst, int value, size_t count) {
    return std::memset(dst, value, count);
}

void* TMemMgrLimit::Memcpy(void* dst, const void* src, size_t count) {
    return std::memcpy(dst, src, count);
}

int TMemMgrLimit::Memcmp(const void* a, const void* b, size_t count) {
    return std::memcmp(a, b, count);
}

void* TMemMgrLimit::Memmove(void* dst, const void* src, size_t count) {
    return std::memmove(dst, src, count);
}

// Unlike TMemMgr, this refuses a size of 0. Only the requested bytes count against the limit, not
// the header.
void* TMemMgrLimit::Malloc(size_t size, uint32_t flags) {
    if (size == 0 || size > kMaxRequest || m_parent == nullptr) {
        return nullptr;
    }
    {
        // Reserve before asking the parent, so that concurrent requests
        // cannot together pass the limit.
        MutexScope hold(&m_lock);
        uint64_t limit = m_limit.load(std::memory_order_relaxed);
        // Compared without forming inUse + size, which could wrap; a lowered
        // limit may leave inUse above it.
        if (m_inUse > limit || size > limit - m_inUse) {
            return nullptr;
        }
        m_inUse += size;
    }
    // The lock is not held here, so other threads can go on while the parent works. The sum cannot
    // wrap, because size was checked against kMaxRequest.
    void* raw = m_parent->Malloc(size + kBlockHeader, flags);
    if (raw == nullptr) {
        MutexScope hold(&m_lock);
        // Returns the reservation; without this, each failed request would shrink the budget for
        // good.
        m_inUse -= size;
        return nullptr;
    }
    return StampBlock(raw, size);
}

void* TMemMgrLimit::Malloc(size_t size, const char*, int, uint32_t flags) {
    return Malloc(size, flags);
}

void TMemMgrLimit::Free(void* block) {
    if (block == nullptr || m_parent == nullptr) {
        return;
    }
    // Read first, because the parent may release the storage that holds the word.
    uint64_t size = SizeWord(block);
    {
        MutexScope hold(&m_lock);
        m_inUse -= size;
    }
    // The parent must get the address it handed out, which lies one header before the caller's.
    m_parent->Free(static_cast<unsigned char*>(block) - kBlockHeader);
}

void TMemMgrLimit::Destroy() {
    Release();
}

uint32_t TMemMgrLimit::AddRef() {
    return m_refs.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t TMemMgrLimit::Release() {
    uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

int32_t TMemMgrLimit::Check() {
    return m_parent != nullptr ? m_parent->Check() : Code(api::kErrNotInitialised);
}

// These figures cover everything allocated through the parent, not just this budget; GetBytesInUse
// gives this manager's own share.
int32_t TMemMgrLimit::GetStat(MemStat* out) {
    return m_parent != nullptr ? m_parent->GetStat(out) : Code(api::kErrNotInitialised);
}

// A child without a limit is not offered here. The pointer is still set to null, so the caller is
// not left with a stale value.
int32_t TMemMgrLimit::CreateMemoryManager(uint32_t, api::IMemoryManager** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return Code(api::kErrNotImplemented);
}

int32_t TMemMgrLimit::CreateMemoryManager(uint32_t flags, uint64_t limit,
                                          api::ILimitedMManager** out) {
    if (out == nullptr) {
        return Code(api::kErrInvalid);
    }
    // Over this manager, so that both budgets apply.
    TMemMgrLimit* child = new (std::nothrow) TMemMgrLimit(this, flags);
    if (child != nullptr) {
        child->SetMemoryLimit(limit);
    }
    *out = child;
    return child != nullptr ? 0 : Code(api::kErrNoMemory);
}

// Physical memory as pages times page size: 1048576 pages of 4096 bytes give 4294967296. A result
// of 0 means the size could not be determined.
uint64_t TMemMgrLimit::GetRamSize() const {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) {
        return 0;
    }
    uint64_t bytes;
    if (__builtin_mul_overflow(static_cast<uint64_t>(pages), static_cast<uint64_t>(pageSize),
                               &bytes)) {
        return 0;
    }
    return bytes;
}

// Blocks already handed out are not affected. A limit below the current use makes new requests
// fail until enough has been freed.
void TMemMgrLimit::SetMemoryLimit(uint64_t limit) {
    m_limit.store(limit, std::memory_order_relaxed);
}

uint64_t TMemMgrLimit::GetMemoryLimit() const {
    return m_limit.load(std::memory_order_relaxed);
}

uint64_t TMemMgrLimit::GetBytesInUse() const {
    // Malloc and Free change m_inUse under this lock, so reading it takes the lock too.
    MutexScope hold(&m_lock);
    return m_inUse;
}

}  // namespace core
