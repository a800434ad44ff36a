// The write cache of a session: a fixed pool of equal buffers moved between
// a clean queue (free for the writer) and a dirty queue (waiting for the
// cache thread), each queue under its own lock. Both queues are first in,
// first out.
#pragma once

#include <atomic>

#include "cdb/src/ccdb_base.h"

class Ccdb_CacheObject;

struct Ccdb_CacheLink {
    Ccdb_CacheLink* next;
    Ccdb_CacheLink* previous;
    Ccdb_CacheObject* owner;  // null for a queue's head
};

class Ccdb_CacheObject : public Ccdb_Base {
public:
    static constexpr unsigned int kDataSize = 61440;  // 30 blocks of 2048 bytes

    explicit Ccdb_CacheObject(int index);
    // Clears the data, the counts and the address.
    void ZeroInit();

    int m__INT__Index;
    unsigned char m__UCHAR__Data[kDataSize];
    unsigned int m__ULONG__ByteCount;
    unsigned int m__ULONG__BlockCount;
    int m__INT__StartAddress;  // negative in the lead-in
    Ccdb_CacheLink m__Link;
};

class Ccdb_CacheManager : public Ccdb_Base {
public:
    static constexpr int kMaxObjects = 1024;

    // More than 1024 objects (or a negative count) leaves init status 22. No
    // object is allocated yet.
    explicit Ccdb_CacheManager(int count);
    ~Ccdb_CacheManager() override;

    // Creates the pool once, all of it clean; 12 when memory runs out (then
    // nothing is kept).
    int AllocateCacheMemory();
    // Every object back into the clean queue in index order.
    void InvalidateCache();
    // The head of the clean queue; while there is none, sets the wake event
    // and sleeps waitMs, with no limit.
    Ccdb_CacheObject* GetCleanCacheObject(int waitMs, _CDB_EVENT_HANDLE* wakeEvent, int* status);
    void MarkCleanCacheObjectAsDirty(Ccdb_CacheObject* object);
    // The head of the dirty queue, null when it is empty; never waits.
    Ccdb_CacheObject* GetDirtyCacheObject();
    void MarkDirtyCacheObjectAsClean(Ccdb_CacheObject* object);
    // Destroys the objects but leaves the queues: only right before
    // destruction.
    void FreeCacheObjects();

    int GetDirtyCount() const { return m_intDirtyCount.load(); }
    int GetObjectCount() const { return m_intObjectCount; }
    bool IsAllocated() const { return m_intAllocated != 0; }

private:
    static void Append(Ccdb_CacheLink* head, Ccdb_CacheLink* link);
    static Ccdb_CacheObject* TakeHead(Ccdb_CacheLink* head);
    static void Empty(Ccdb_CacheLink* head);
    void DestroyObjects();

    Ccdb_CacheObject* m_pCcdbCacheObjectObjects[kMaxObjects] = {};
    int m_intObjectCount = 0;
    int m_intAllocated = 0;
    Ccdb_CacheLink m_clean = {};
    Ccdb_CacheLink m_dirty = {};
    _CDB_CRITICAL_SECTION m_cleanLock = {};
    _CDB_CRITICAL_SECTION m_dirtyLock = {};
    int m_intLocksCreated = 0;
    // Counted up by the writer under the dirty lock and down by the cache
    // thread under the clean lock, so it is atomic.
    std::atomic<int> m_intDirtyCount{0};
};
