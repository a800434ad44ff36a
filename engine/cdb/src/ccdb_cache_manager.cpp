/*
 * Passes a fixed set of buffers round between a clean and a dirty list, so that filling and
 * emptying them can run on different threads. GetCleanCacheObject takes a buffer out,
 * MarkCleanCacheObjectAsDirty queues it, GetDirtyCacheObject takes it out again and
 * MarkDirtyCacheObjectAsClean gives it back. Between a take and the matching mark a buffer is in
 * neither list and belongs to the caller. Each list has its own lock, and AllocateCacheMemory has
 * to succeed before buffers can move.
 */
#include "cdb/src/ccdb_cache_manager.h"

#include "cdb/src/cdb_private.h"

// The owner pointer in the link leads from a list entry back to its object. Null neighbours mean
// that it is in no list yet.
Ccdb_CacheObject::Ccdb_CacheObject(int index) : m__INT__Index(index) {
    m__Link.next = m__Link.previous = nullptr;
    m__Link.owner = this;
    ZeroInit();
}

// Resets the contents only. Index and link stay, so the object keeps its identity.
void Ccdb_CacheObject::ZeroInit() {
    OsWrap_ZeroMemory(m__UCHAR__Data, sizeof m__UCHAR__Data);
    m__ULONG__ByteCount = 0;
    m__ULONG__BlockCount = 0;
    m__INT__StartAddress = 0;
}

// Both heads are set up before the count is checked, so they are valid empty lists even when it is
// refused. Counts from 0 to kMaxObjects pass; the objects themselves are made later by
// AllocateCacheMemory.
Ccdb_CacheManager::Ccdb_CacheManager(int count) {
    Empty(&m_clean);
    Empty(&m_dirty);
    if (count < 0 || count > kMaxObjects) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_CacheManager::Ccdb_CacheManager(): EXITing with failure, cache objects out "
            "of range ( %ld > %ld ), status %ld ( 0x%X )\n",
            Ld(count), Ld(kMaxObjects), Ld(CDB_INVALID), Hx(CDB_INVALID));
        return;
    }
    m_intObjectCount = count;
    OsWrap_CreateCriticalSection(&m_cleanLock);
    OsWrap_CreateCriticalSection(&m_dirtyLock);
    m_intLocksCreated = 1;
}

Ccdb_CacheManager::~Ccdb_CacheManager() {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_CacheManager::~Ccdb_CacheManager(): EXITing with failure, was not "
            "initialized properly, status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
    } else {
        DestroyObjects();
    }
    // A derived class may have failed after the locks were made: they go
    // whatever the status says.
    if (m_intLocksCreated) {
        OsWrap_DestroyCriticalSection(&m_dirtyLock);
        OsWrap_DestroyCriticalSection(&m_cleanLock);
    }
}

// Adds at the tail, which is head->previous. In an empty list that is the head itself, so no
// special case is needed. The link's old neighbours are overwritten unread, so it must not be in
// another list in use.
void Ccdb_CacheManager::Append(Ccdb_CacheLink* head, Ccdb_CacheLink* link) {
    link->previous = head->previous;
    link->next = head;
    head->previous->next = link;
    head->previous = link;
}

// Takes the oldest entry, which makes each list first in, first out: from 0, 1, 2 it takes 0, and
// once 0 is appended again the order is 1, 2, 0. The caller holds the list's lock.
Ccdb_CacheObject* Ccdb_CacheManager::TakeHead(Ccdb_CacheLink* head) {
    Ccdb_CacheLink* first = head->next;
    if (first == head) {
        return nullptr;
    }
    head->next = first->next;
    first->next->previous = head;
    first->next = first->previous = nullptr;
    return first->owner;
}

// A head that points to itself is an empty list; TakeHead tests for exactly that.
void Ccdb_CacheManager::Empty(Ccdb_CacheLink* head) {
    head->next = head->previous = head;
    head->owner = nullptr;
}

void Ccdb_CacheManager::DestroyObjects() {
    for (auto& object : m_pCcdbCacheObjectObjects) {
        delete object;
        object = nullptr;
    }
}

// A repeated call after success returns 0 and leaves the lists alone. If an object cannot be made,
// those already made are destroyed, so the result is all or nothing.
int Ccdb_CacheManager::AllocateCacheMemory() {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_CacheManager::AllocateCacheMemory(): EXITing with failure, was not "
            "initialized properly, status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
        return static_cast<int>(m_ulongInitStatus);
    }
    if (m_intAllocated) {
        return 0;
    }
    for (int i = 0; i < m_intObjectCount; ++i) {
        auto* object = new Ccdb_CacheObject(i);
        if (object == nullptr) {
            CDB_LOG(
                "Ccdb_CacheManager::AllocateCacheMemory(): EXITing with failure, new "
                "Ccdb_CacheObject( %ld ) failed, status %ld ( 0x%X )\n",
                Ld(i), Ld(CDB_NO_MEMORY), Hx(CDB_NO_MEMORY));
            DestroyObjects();
            return CDB_NO_MEMORY;
        }
        m_pCcdbCacheObjectObjects[i] = object;
    }
    // Set before InvalidateCache, which does nothing without it and is what fills the clean list.
    m_intAllocated = 1;
    InvalidateCache();
    return 0;
}

// Rebuilds both lists from the object array, so queued dirty objects are dropped and become clean
// with their old contents still in place. Call it while no caller holds an object, because a held
// one would be listed as well.
void Ccdb_CacheManager::InvalidateCache() {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_CacheManager::InvalidateCache(): EXITing with failure, was not initialized "
            "properly, status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
        return;
    }
    if (!m_intAllocated) {
        CDB_LOG(
            "Ccdb_CacheManager::InvalidateCache(): EXITing with failure, cache memory was not "
            "allocated yet\n");
        return;
    }
    // Both locks are held together, clean first; the other methods here take one at a time.
    Ccdb_SpinLock clean(&m_cleanLock);
    Ccdb_SpinLock dirty(&m_dirtyLock);
    Empty(&m_clean);
    Empty(&m_dirty);
    for (int i = 0; i < m_intObjectCount; ++i) {
        Append(&m_clean, &m_pCcdbCacheObjectObjects[i]->m__Link);
    }
    m_intDirtyCount.store(0);
}

// Waits until an object is free. waitMs is the pause between two tries, not a limit on the whole
// wait; zero or less sleeps for 0. Only a failed event call ends the loop without an object. The
// status pointer may be null.
Ccdb_CacheObject* Ccdb_CacheManager::GetCleanCacheObject(int waitMs, _CDB_EVENT_HANDLE* wakeEvent,
                                                         int* status) {
    int dummy;
    int& result = status ? *status : dummy;
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_CacheManager::GetCleanCacheObject(): EXITing with failure, was not "
            "initialized properly, status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
        result = static_cast<int>(m_ulongInitStatus);
        return nullptr;
    }
    if (!m_intAllocated) {
        CDB_LOG(
            "Ccdb_CacheManager::GetCleanCacheObject(): EXITing with failure, cache memory was "
            "not allocated yet, status %ld ( 0x%X )\n",
            Ld(CDB_WRONG_STATE), Hx(CDB_WRONG_STATE));
        result = CDB_WRONG_STATE;
        return nullptr;
    }
    for (;;) {
        {
            // Held for this block only, so that during the sleep another thread can take the lock
            // and return an object.
            Ccdb_SpinLock clean(&m_cleanLock);
            if (Ccdb_CacheObject* object = TakeHead(&m_clean)) {
                result = 0;
                return object;
            }
        }
        // Set on each empty try, so whoever waits on the event can empty dirty objects and return
        // them.
        if (wakeEvent) {
            int e = OsWrap_SetEvent(wakeEvent);
            if (e != 0) {
                CDB_LOG(
                    "Ccdb_CacheManager::GetCleanCacheObject(): EXITing with failure, "
                    "OsWrap_SetEvent( %p ) failed, status %ld ( 0x%X )\n",
                    static_cast<void*>(wakeEvent), Ld(e), Hx(e));
                result = e;
                return nullptr;
            }
        }
        OsWrap_Sleep(waitMs > 0 ? static_cast<unsigned int>(waitMs) : 0);
    }
}

// Takes an object obtained from GetCleanCacheObject that is in neither list. Null is ignored.
void Ccdb_CacheManager::MarkCleanCacheObjectAsDirty(Ccdb_CacheObject* object) {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_CacheManager::MarkCleanCacheObjectAsDirty(): EXITing with failure, was not "
            "initialized properly, status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
        return;
    }
    if (!m_intAllocated) {
        CDB_LOG(
            "Ccdb_CacheManager::MarkCleanCacheObjectAsDirty(): EXITing with failure, cache "
            "memory was not allocated yet\n");
        return;
    }
    if (object == nullptr) {
        return;
    }
    Ccdb_SpinLock dirty(&m_dirtyLock);
    Append(&m_dirty, &object->m__Link);
    m_intDirtyCount.fetch_add(1);
}

// Does not wait: null means that nothing is queued or that the cache is not ready. Objects come
// out in the order they were marked dirty. The dirty count stays as it is, so it also covers
// objects taken out here and not yet returned.
Ccdb_CacheObject* Ccdb_CacheManager::GetDirtyCacheObject() {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_CacheManager::GetDirtyCacheObject(): EXITing with failure, was not "
            "initialized properly, status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
        return nullptr;
    }
    if (!m_intAllocated) {
        CDB_LOG(
            "Ccdb_CacheManager::GetDirtyCacheObject(): EXITing with failure, cache memory was "
            "not allocated yet\n");
        return nullptr;
    }
    Ccdb_SpinLock dirty(&m_dirtyLock);
    return TakeHead(&m_dirty);
}

void Ccdb_CacheManager::MarkDirtyCacheObjectAsClean(Ccdb_CacheObject* object) {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_CacheManager::MarkDirtyCacheObjectAsClean(): EXITing with failure, was not "
            "initialized properly, status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
        return;
    }
    if (!m_intAllocated || object == nullptr) {
        return;
    }
    // Cleared before the lock is taken: the object is still the caller's alone, and the lock is
    // held only for the append.
    object->ZeroInit();
    Ccdb_SpinLock clean(&m_cleanLock);
    Append(&m_clean, &object->m__Link);
    // The count goes up under the dirty lock and down under the clean one, so neither lock guards
    // it and it has to be atomic.
    m_intDirtyCount.fetch_sub(1);
}

void Ccdb_CacheManager::FreeCacheObjects() {
    DestroyObjects();
}
