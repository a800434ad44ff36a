// The pieces of the block cache: blocks, their lists and index, the device
// record, the task manager with its two workers, and the manager itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cache_manager.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/thread.h"

namespace cachemgm {

class CCacheDevice;
class CCacheManager;
class CTaskManager;

inline constexpr uint64_t kBlockMask = 0x7FFFFFFFFFFFFFull;
inline constexpr uint8_t kNoDevice = 0xFF;
inline constexpr uint32_t kRunBuffer = 0x200000;  // 2 MiB: write-back runs, prefetch pieces
inline constexpr uint32_t kPrefetchLimit = 512;

inline uint64_t MakeBlockId(uint8_t device, uint64_t block) {
    return (uint64_t{device} << 56) | (block & kBlockMask);
}
inline uint8_t DeviceOf(uint64_t id) {
    return static_cast<uint8_t>(id >> 56);
}
inline uint64_t BlockOf(uint64_t id) {
    return id & kBlockMask;
}

// Holds a mutex of the thread service for one scope.
class Hold {
public:
    explicit Hold(api::IMutex* m) : m_mutex(m) { m_mutex->Lock(); }
    ~Hold() { m_mutex->Unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    api::IMutex* m_mutex;
};

// An intrusive doubly linked list; T holds one Link per list it can be in.
struct Link {
    void* prev = nullptr;
    void* next = nullptr;
    bool linked = false;
};

template <class T, Link T::*L>
class IntrusiveList {
public:
    T* Front() const { return m_front; }
    T* Back() const { return m_back; }
    static T* Next(T* t) { return static_cast<T*>((t->*L).next); }
    static bool Linked(T* t) { return (t->*L).linked; }
    void PushFront(T* t) { InsertBefore(t, m_front); }
    void PushBack(T* t) { InsertBefore(t, nullptr); }
    // Before `where`, or at the back for null.
    void InsertBefore(T* t, T* where) {
        Link& l = t->*L;
        l.next = where;
        l.prev = where != nullptr ? (where->*L).prev : m_back;
        if (l.prev != nullptr) {
            (static_cast<T*>(l.prev)->*L).next = t;
        } else {
            m_front = t;
        }
        if (where != nullptr) {
            (where->*L).prev = t;
        } else {
            m_back = t;
        }
        l.linked = true;
    }
    void Remove(T* t) {
        Link& l = t->*L;
        if (!l.linked) {
            return;
        }
        if (l.prev != nullptr) {
            (static_cast<T*>(l.prev)->*L).next = l.next;
        } else {
            m_front = static_cast<T*>(l.next);
        }
        if (l.next != nullptr) {
            (static_cast<T*>(l.next)->*L).prev = l.prev;
        } else {
            m_back = static_cast<T*>(l.prev);
        }
        l = Link{};
    }
    bool Empty() const { return m_front == nullptr; }

private:
    T* m_front = nullptr;
    T* m_back = nullptr;
};

// One cache block. Its buffer, valid and dirty ranges are guarded by
// DataLock; list membership by the owning list's ListLock.
class CDiskBlock {
public:
    api::Result Init(api::IMemoryManager* mm, api::IThreadFactory* threads, uint32_t blockSize,
                     uint64_t key, bool metaData);
    void ReInit(uint64_t key, bool metaData);
    void MarkAsNotInited() { bInited = 0; }
    void MergeDirtyRange(uint32_t offset, uint32_t length);
    // Extends the valid range by a write; *readOff/*readLen say what must be
    // read from the storage first to keep the range contiguous.
    void MergeValidRange(uint32_t writeOff, uint32_t writeLen, uint32_t* readOff, uint32_t* readLen,
                         uint32_t limit);
    uint8_t GetAndIncReffCounter() { return ReffCnt.fetch_add(1); }
    uint8_t GetAndDecReffCounter() { return ReffCnt.fetch_sub(1); }
    uint8_t GetReffCounter() const { return ReffCnt.load(); }
    void Free();

    api::IMemoryManager* mm = nullptr;
    uint8_t* buffer = nullptr;
    uint64_t BlockId = 0;
    uint32_t ValidOff = 0, ValidSize = 0;
    uint32_t DirtyOff = 0, DirtySize = 0;
    std::atomic<uint8_t> ReffCnt{0};
    std::atomic<uint8_t> bDirty{0};
    std::atomic<uint8_t> bInited{0};
    uint8_t bMetaData = 0;
    Link rank;
    Link dirty;
    api::IMutex* DataLock = nullptr;
};

using RankList = IntrusiveList<CDiskBlock, &CDiskBlock::rank>;
using DirtyList = IntrusiveList<CDiskBlock, &CDiskBlock::dirty>;

struct CSmartList {
    RankList rankList;  // unused blocks, most recently used first
    DirtyList dirtyList;
    std::atomic<uint64_t> MaxSizeInBlocks{0};
    std::atomic<uint64_t> RankCount{0}, DirtyCount{0}, UsedCount{0};
    api::IMutex* ListLock = nullptr;

    uint64_t Size() const { return RankCount + UsedCount; }
};

// The index of all blocks by key.
class CAvlTree {
public:
    struct AvlNode {
        AvlNode* left;
        AvlNode* right;
        uint8_t height;
        CDiskBlock* block;
    };

    void Init(api::IMemoryManager* mm, api::IMutex* lock) {
        m_mm = mm;
        m_lock = lock;
    }
    // False when no node could be allocated; a present key is left alone.
    bool Insert(CDiskBlock* block);
    void Remove(uint64_t key);
    CDiskBlock* Find(uint64_t key);
    // The block with the smallest key above `key` (greater) or the largest
    // below it, or null.
    CDiskBlock* FindNext(uint64_t key, bool greater);
    CDiskBlock* First();
    void Clear();
    api::IMutex* Lock() const { return m_lock; }

    uint64_t Inserts = 0, Removes = 0, Lookups = 0, Enums = 0;

private:
    AvlNode* InsertAt(AvlNode* node, AvlNode* fresh);
    AvlNode* RemoveAt(AvlNode* node, uint64_t key, AvlNode** removed);
    AvlNode* RemoveMin(AvlNode* node, AvlNode** min);
    void FreeTree(AvlNode* node);

    api::IMemoryManager* m_mm = nullptr;
    api::IMutex* m_lock = nullptr;
    AvlNode* m_root = nullptr;
    AvlNode* m_spare = nullptr;
};

// One queued prefetch request.
struct CPrefetchOp {
    CCacheDevice* device;
    uint64_t offset;
    uint64_t length;
    uint8_t metaData;
    Link queue;  // the preliminary queue, or its device's request list
    Link order;  // the prepared queue
};
using QueueList = IntrusiveList<CPrefetchOp, &CPrefetchOp::queue>;
using OrderList = IntrusiveList<CPrefetchOp, &CPrefetchOp::order>;

// What cached devices and workers use of the manager, after the option
// layer's operations.
class CacheMgrInterface : public ICacheManager {
public:
    virtual api::Result RegisterDevice(CCacheDevice* device) = 0;
    virtual void UnRegisterDevice(CCacheDevice* device) = 0;
    virtual api::Result ReadBytes(CCacheDevice* device, uint64_t offset, size_t length,
                                  bool metaData, bool prefetch, void* buffer) = 0;
    virtual api::Result WriteBytes(CCacheDevice* device, uint64_t offset, size_t length,
                                   bool metaData, const void* data, bool synchronous) = 0;
    virtual api::Result FlushDevice(CCacheDevice* device, bool close) = 0;
    virtual api::Result CloseBlocks(CCacheDevice* device, uint64_t firstBlock, uint64_t count) = 0;
    virtual uint8_t GetDevicesCount() = 0;
    virtual uint32_t GetLog2OfBlockSize() = 0;
    virtual api::ILog* GetLog() = 0;
    virtual api::IThreadFactory* GetThreadManager() = 0;
    virtual void* GetPerfProfiler() = 0;
    virtual CTaskManager* GetTaskManager() = 0;

protected:
    ~CacheMgrInterface() = default;
};

// The cache's record of one cached device.
class CCacheDevice {
public:
    CCacheDevice() = default;
    virtual ~CCacheDevice();

    virtual api::Result CReadBytes(uint64_t offset, void* buffer, size_t length) = 0;
    virtual api::Result CWriteBytes(uint64_t offset, const void* buffer, size_t length) = 0;
    virtual bool IsDeviceReadOnly() = 0;
    virtual uint64_t GetDeviceSize() = 0;
    virtual api::Result GetValidSize(uint64_t* size);
    virtual api::IMemoryManager* GetMm() = 0;

    api::Result Init(CacheMgrInterface* manager);
    api::Result CloseObject();
    api::Result SmartRead(uint64_t offset, void* buffer, size_t length);
    api::Result SmartWrite(uint64_t offset, const void* buffer, size_t length);
    void IncNumberOfDirtyBlocks() { m_dirtyBlocks.fetch_add(1); }
    void DecNumberOfDirtyBlocks() { m_dirtyBlocks.fetch_sub(1); }
    uint64_t GetNumberOfDirtyBlocks() const { return m_dirtyBlocks.load(); }

    // A write-back of this device's data that failed where no caller could
    // be told (background, eviction for another request): kept until the
    // next Flush or Close reports it.
    void NoteWriteBackError(api::Result r);
    api::Result TakeWriteBackError() { return m_writeBackError.exchange(api::kOk); }

    std::atomic<uint8_t> m_deviceId{kNoDevice};
    std::atomic<uint8_t> m_closed{1};
    QueueList m_prefetchList;  // under the task manager's list lock
    api::ILog* m_pLog = nullptr;
    CacheMgrInterface* m_pManager = nullptr;
    CTaskManager* m_pTasks = nullptr;
    api::IMutex* m_ioLock = nullptr;

    struct Stats {
        std::atomic<uint64_t> diskReads{0}, diskWrites{0}, diskBytesRead{0}, diskBytesWritten{0};
        std::atomic<uint64_t> cacheReads{0}, cacheWrites{0}, prefetches{0};
        std::atomic<uint64_t> bytesRead{0}, bytesWritten{0}, bytesPrefetched{0};
        std::atomic<uint64_t> blocksAdded{0}, blocksFound{0};
    } m_stats;

private:
    std::atomic<uint64_t> m_dirtyBlocks{0};
    std::atomic<api::Result> m_writeBackError{api::kOk};
};

class CTask {
public:
    api::Result Create(api::IThreadFactory* threads, uint8_t id);
    void Close();
    void Free();

    CTaskManager* owner = nullptr;
    api::IThread* thread = nullptr;
    api::IEvent* idle = nullptr;
    api::IEvent* wake = nullptr;
    api::IEvent* done = nullptr;
    api::IMutex* lock = nullptr;
    uint8_t taskId = 0;
    uint8_t inited = 0;
    std::atomic<uint8_t> stop{0};
    std::atomic<uint8_t> exited{0};  // set by the worker just before its last signal
};

class CPrefetchTask : public CTask {
public:
    // Waits while the piece in progress overlaps [offset, offset + length).
    void WaitIfRequestProcessed(CCacheDevice* device, uint64_t offset, uint64_t length,
                                api::ILog* log);

    CPrefetchOp* inProgress = nullptr;  // under lock
};

class CFlushTask : public CTask {
public:
    void WaitForFinish(CCacheDevice* device, api::ILog* log);
    void SetFlushDeviceId(uint8_t id);

    uint8_t flushDeviceId = kNoDevice;  // under lock
    std::atomic<uint8_t> busy{0};
    std::atomic<uint8_t> missed{0};  // a wake-up asked for while busy
};

class ITaskManager {
public:
    virtual api::Result AddPrefetchRequest(CCacheDevice* device, uint64_t offset, uint64_t length,
                                           bool metaData) = 0;
    virtual api::Result CheckRequestInPrefetchList(CCacheDevice* device, uint64_t offset,
                                                   uint64_t length) = 0;
    virtual void ClearTasks(CCacheDevice* device) = 0;
    virtual void WakeUpFlushThread() = 0;
    virtual void Destroy() = 0;

protected:
    ~ITaskManager() = default;
};

class CTaskManager final : public ITaskManager, public api::CMemBased<CTaskManager> {
public:
    CTaskManager(api::IMemoryManager* mm, CCacheManager* manager);

    api::Result Init();
    api::Result AddPrefetchRequest(CCacheDevice* device, uint64_t offset, uint64_t length,
                                   bool metaData) override;
    api::Result CheckRequestInPrefetchList(CCacheDevice* device, uint64_t offset,
                                           uint64_t length) override;
    void ClearTasks(CCacheDevice* device) override;
    void WakeUpFlushThread() override;
    void Destroy() override;

    CFlushTask* GetFlushTask() { return &m_flush; }
    // How many requests are prepared and how many bytes they hold.
    uint32_t QueuedCount();
    uint64_t QueuedBytes();

    static int s_PrefetchProc(void* task);
    static int s_FlushProc(void* task);

private:
    ~CTaskManager() = default;
    void PrefetchProc();
    void FlushProc();
    void ProcessPrelPrefetchQueue();
    api::Result PreparePrefetchRequest(CPrefetchOp* op);
    api::Result ProcessPrefetchRequest(CPrefetchOp* op, uint8_t* buffer);
    void UnlinkPrepared(CPrefetchOp* op);
    void FreeOp(CPrefetchOp* op);
    CPrefetchOp* NewOp(CCacheDevice* device, uint64_t offset, uint64_t length, uint8_t meta);
    uint64_t Budget(bool metaData);
    void PrintPrefetchListInfo(CCacheDevice* device);

    api::IMemoryManager* m_mm;
    CCacheManager* m_manager;
    api::ILog* m_log = nullptr;
    CPrefetchTask m_prefetch;
    CFlushTask m_flush;
    api::IMutex* m_listLock = nullptr;
    api::IMutex* m_intakeLock = nullptr;
    OrderList m_prepared;
    QueueList m_preliminary;
    uint64_t m_queuedBytes = 0;
    uint32_t m_queuedCount = 0;
    uint8_t* m_prefetchBuffer = nullptr;
    std::atomic<uint64_t> m_outstanding{0};  // request records that exist
};

class CCacheManager final : public CacheMgrInterface, public api::CMemBased<CCacheManager> {
public:
    CCacheManager(api::IMemoryManager* mm, api::IInterface* registry);

    api::Result Init(uint64_t dataBlocks, uint64_t metaDataBlocks, uint32_t blockSize);

    // The option layer's operations.
    api::Result SetMaxSizeInBlocks(uint64_t dataBlocks, uint64_t metaDataBlocks) override;
    uint64_t GetMaxDataSizeInBlocks() override { return m_data.MaxSizeInBlocks; }
    uint64_t GetMaxMetaDataSizeInBlocks() override { return m_meta.MaxSizeInBlocks; }
    uint32_t GetBlockSize() override { return m_blockSize; }
    void Destroy() override;
    api::Result CreateCachedRWBlock(api::IDeviceRWBlock* device,
                                    api::IDeviceRWBlock** out) override;
    api::Result CreateCachedFileIo(api::IFileIo* service, api::IFileIo** out) override;

    // What devices and workers use.
    api::Result RegisterDevice(CCacheDevice* device) override;
    void UnRegisterDevice(CCacheDevice* device) override;
    api::Result ReadBytes(CCacheDevice* device, uint64_t offset, size_t length, bool metaData,
                          bool prefetch, void* buffer) override;
    api::Result WriteBytes(CCacheDevice* device, uint64_t offset, size_t length, bool metaData,
                           const void* data, bool synchronous) override;
    api::Result FlushDevice(CCacheDevice* device, bool close) override;
    api::Result CloseBlocks(CCacheDevice* device, uint64_t firstBlock, uint64_t count) override;
    uint8_t GetDevicesCount() override;
    uint32_t GetLog2OfBlockSize() override { return m_log2; }
    api::ILog* GetLog() override { return m_log; }
    api::IThreadFactory* GetThreadManager() override { return m_threads; }
    void* GetPerfProfiler() override { return nullptr; }
    CTaskManager* GetTaskManager() override { return m_tasks; }

    // Blocks, references, dirty state.
    api::Result GetCacheBlock(uint8_t deviceId, uint64_t block, bool metaData, CDiskBlock** out,
                              bool* added);
    void UseCacheBlock(CDiskBlock* block);
    api::Result ReturnBlockToCache(CDiskBlock* block, bool used, bool trim = true);
    void SetBlockDirty(CCacheDevice* device, CDiskBlock* block, uint32_t offset, uint32_t length);
    void ClearBlockDirty(CCacheDevice* device, CDiskBlock* block);
    void LockBlocks(bool exclusive);
    void UnlockBlocks(bool exclusive);
    api::Result GetDevice(uint8_t id, CCacheDevice** out);
    void MergeBufferWithCacheBlocks(void* buffer, CCacheDevice* device, uint64_t offset,
                                    uint64_t length, bool toCache);

    // Write-back.
    api::Result FlushBlock(CDiskBlock* block, uint8_t* buffer);
    api::Result FlushLastBlocks(CFlushTask* task);
    api::Result EnumBlocksInCache(CCacheDevice* device, uint64_t first, uint64_t count, bool flush,
                                  bool drop);
    api::Result DeleteBlockFromCache(CDiskBlock* block);
    // Frees blocks from the back of the list's RankList until it fits the
    // budget; dirty ones are written back first and stay when that fails.
    api::Result CutList(CSmartList* list, uint64_t budget);

    CSmartList& DataList() { return m_data; }
    CSmartList& MetaList() { return m_meta; }
    CAvlTree& Index() { return m_tree; }
    uint32_t BlockLimit(CCacheDevice* device, uint64_t block);
    bool MetaDataOn() const { return m_meta.MaxSizeInBlocks != 0; }

    struct Stats {
        std::atomic<uint64_t> created{0}, destroyed{0}, added{0}, deleted{0}, found{0}, used{0},
            returned{0};
        std::atomic<uint64_t> flushCalls{0}, fone{0}, fromDevice{0}, flushedBlocks{0};
    } m_stats;

private:
    ~CCacheManager() = default;
    CSmartList* ListOf(CDiskBlock* block) { return block->bMetaData ? &m_meta : &m_data; }
    // Frees the unused block at the back of the list; a dirty one is written
    // back first (kept, and the error returned, when that fails).
    api::Result DestroyLastBlock(CSmartList* list, bool* freed);
    void DestroyBlock(CDiskBlock* block);
    api::Result ReadRun(CCacheDevice* device, CDiskBlock* firstBlock, uint64_t block, uint64_t run,
                        bool metaData, bool prefetch, uint8_t* target, uint64_t* delivered,
                        uint32_t inOff, size_t length, bool startsRequest, uint8_t** scratch,
                        size_t* scratchSize, uint64_t* consumed);

    api::IMemoryManager* m_mm;
    api::IInterface* m_registry;
    api::IThreadFactory* m_threads = nullptr;
    api::ILog* m_log = nullptr;
    CAvlTree m_tree;
    CSmartList m_data;
    CSmartList m_meta;
    CTaskManager* m_tasks = nullptr;
    api::IMutex* m_blocksLock = nullptr;
    api::IMutex* m_groupGuard = nullptr;
    api::IMutex* m_refLock = nullptr;
    api::IMutex* m_dirtyLock = nullptr;
    api::IMutex* m_tableLock = nullptr;
    uint32_t m_sharedHolders = 0;  // under m_groupGuard
    uint8_t m_deviceCount = 0;
    uint8_t m_capacity = 0;
    CCacheDevice** m_table = nullptr;
    uint32_t m_blockSize = 1;
    uint32_t m_log2 = 0;
    uint8_t m_cacheKind = 0;
};

}  // namespace cachemgm
