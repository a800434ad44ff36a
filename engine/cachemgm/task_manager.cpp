// The cache's two workers: the prefetch worker reads ahead what devices ask
// for, in pieces of at most 2 MiB; the flush worker writes dirty data blocks
// back whenever more than a tenth of the data budget is dirty.
#include <algorithm>

#include "cache_internal.h"

namespace cachemgm {
namespace {

constexpr char kSource[] = "cachemgm/tasks";

bool Overlaps(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen) {
    return a < b + blen && b < a + alen;
}

}  // namespace

// ------------------------------------------------------------------ tasks

api::Result CTask::Create(api::IThreadFactory* threads, uint8_t id) {
    taskId = id;
    thread = threads->CreateThread();
    wake = threads->CreateEvent();
    idle = threads->CreateEvent();
    done = threads->CreateEvent();
    lock = threads->CreateMutex();
    if (thread == nullptr || wake == nullptr || idle == nullptr || done == nullptr ||
        lock == nullptr) {
        return api::kErrFailed;
    }
    return api::kOk;
}

void CTask::Close() {
    if (inited == 0) {
        return;
    }
    // The wake-up comes after the flag, so the worker's next wait returns
    // and it leaves. Its signs of idleness are not counted: the one at the
    // end of a pass and the one it leaves with can run into one.
    stop = 1;
    wake->Set();
    while (exited == 0) {
        idle->Wait(api::kWaitForever);
    }
}

void CTask::Free() {
    if (thread != nullptr) {
        thread->Destroy();  // joins
        thread = nullptr;
    }
    for (api::IEvent** e : {&wake, &idle, &done}) {
        if (*e != nullptr) {
            (*e)->Destroy();
            *e = nullptr;
        }
    }
    if (lock != nullptr) {
        lock->Destroy();
        lock = nullptr;
    }
}

void CPrefetchTask::WaitIfRequestProcessed(CCacheDevice* device, uint64_t offset, uint64_t length,
                                           api::ILog* log) {
    for (;;) {
        done->Reset();
        bool wait = false;
        uint64_t runOff = 0, runLen = 0;
        {
            Hold hold(lock);
            if (inProgress != nullptr && inProgress->device == device &&
                Overlaps(inProgress->offset, inProgress->length, offset, length)) {
                wait = true;
                runOff = inProgress->offset;
                runLen = inProgress->length;
            }
        }
        if (!wait) {
            return;
        }
        if (log != nullptr) {
            log->Trace(0x20, 8,
                       "Prefetch for DeviceId=0x%x: New request (Offset=0x%llx, Size=0x%llx) is "
                       "waiting while request (Offset=0x%llx, Size=0x%x) will be processed",
                       device->m_deviceId.load(), static_cast<unsigned long long>(offset),
                       static_cast<unsigned long long>(length),
                       static_cast<unsigned long long>(runOff), static_cast<unsigned>(runLen));
        }
        done->Wait(api::kWaitForever);
    }
}

void CFlushTask::SetFlushDeviceId(uint8_t id) {
    uint8_t old;
    {
        Hold hold(lock);
        old = flushDeviceId;
        if (old == id) {
            return;
        }
        flushDeviceId = id;
    }
    if (old != kNoDevice) {
        done->Set();
    }
}

void CFlushTask::WaitForFinish(CCacheDevice* device, api::ILog* log) {
    for (;;) {
        done->Reset();
        bool wait;
        {
            Hold hold(lock);
            wait = flushDeviceId == device->m_deviceId;
        }
        if (!wait) {
            return;
        }
        if (log != nullptr) {
            log->Trace(0x20, 8,
                       "Flush for DeviceId=0x%x: Wait while flush thread process it's request",
                       device->m_deviceId.load());
        }
        done->Wait(api::kWaitForever);
    }
}

// ----------------------------------------------------------- task manager

CTaskManager::CTaskManager(api::IMemoryManager* mm, CCacheManager* manager)
    : api::CMemBased<CTaskManager>(mm), m_mm(mm), m_manager(manager) {}

api::Result CTaskManager::Init() {
    m_log = m_manager->GetLog();
    api::IThreadFactory* threads = m_manager->GetThreadManager();
    m_prefetch.owner = this;
    m_flush.owner = this;
    m_listLock = threads->CreateMutex();
    m_intakeLock = threads->CreateMutex();
    if (m_listLock == nullptr || m_intakeLock == nullptr) {
        return api::kErrFailed;
    }
    if (m_prefetch.Create(threads, 0) != api::kOk || m_flush.Create(threads, 1) != api::kOk) {
        if (m_log != nullptr) {
            m_log->Error(static_cast<int32_t>(api::kErrFailed), kSource, __LINE__);
        }
        return api::kErrFailed;
    }
    for (CTask* task : {static_cast<CTask*>(&m_prefetch), static_cast<CTask*>(&m_flush)}) {
        api::Result r =
            task->thread->Start(task == &m_prefetch ? s_PrefetchProc : s_FlushProc, task);
        if (r != api::kOk) {
            if (m_log != nullptr) {
                m_log->Error(static_cast<int32_t>(r), kSource, __LINE__);
            }
            return r;
        }
        task->inited = 1;  // only a started worker is closed, or the close waits for good
        task->idle->Wait(api::kWaitForever);
        task->idle->Set();
    }
    return api::kOk;
}

void CTaskManager::Destroy() {
    m_prefetch.Close();
    m_flush.Close();
    m_prefetch.Free();
    m_flush.Free();
    if (m_listLock != nullptr) {
        m_listLock->Destroy();
    }
    if (m_intakeLock != nullptr) {
        m_intakeLock->Destroy();
    }
    delete this;
}

int CTaskManager::s_PrefetchProc(void* task) {
    if (task == nullptr) {
        return static_cast<int>(api::kErrInvalid);
    }
    static_cast<CTask*>(task)->owner->PrefetchProc();
    return 0;
}

int CTaskManager::s_FlushProc(void* task) {
    if (task == nullptr) {
        return static_cast<int>(api::kErrInvalid);
    }
    static_cast<CTask*>(task)->owner->FlushProc();
    return 0;
}

void CTaskManager::FlushProc() {
    CFlushTask& t = m_flush;
    if (m_log != nullptr) {
        m_log->Trace(0x10, 6, "FlushProc started, TaskId = 0x%x", t.taskId);
    }
    t.idle->Set();
    t.wake->Wait(api::kWaitForever);
    while (t.stop == 0) {
        t.idle->Reset();
        t.busy = 1;
        t.missed = 0;
        api::Result r = m_manager->FlushLastBlocks(&t);
        if (r != api::kOk && m_log != nullptr) {
            m_log->Error(static_cast<int32_t>(r), kSource, __LINE__,
                         "Error in flush thread while flushing");
        }
        t.busy = 0;
        // A wake-up that came while the pass was ending is not lost.
        if (t.missed.exchange(0) != 0) {
            t.wake->Set();
        }
        t.idle->Set();
        t.wake->Wait(api::kWaitForever);
    }
    if (m_log != nullptr) {
        m_log->Trace(0x10, 6, "FlushProc stopped, TaskId=0x%x", t.taskId);
    }
    t.exited = 1;
    t.idle->Set();
}

void CTaskManager::WakeUpFlushThread() {
    m_flush.missed = 1;
    if (m_flush.busy == 0) {
        m_flush.wake->Set();
    }
}

void CTaskManager::PrefetchProc() {
    CPrefetchTask& t = m_prefetch;
    if (m_log != nullptr) {
        m_log->Trace(0x10, 6, "PrefetchProc started, TaskId=0x%x", t.taskId);
    }
    t.idle->Set();
    t.wake->Wait(api::kWaitForever);
    while (t.stop == 0) {
        t.idle->Reset();
        if (m_prefetchBuffer == nullptr) {
            m_prefetchBuffer = static_cast<uint8_t*>(
                m_mm->Malloc(std::max(kRunBuffer, m_manager->GetBlockSize())));
        }
        if (m_prefetchBuffer == nullptr) {
            if (m_log != nullptr) {
                m_log->Error(static_cast<int32_t>(api::kErrNoMemory), kSource, __LINE__);
            }
        } else {
            m_listLock->Lock();
            ProcessPrelPrefetchQueue();
            while (!m_prepared.Empty()) {
                if (ProcessPrefetchRequest(m_prepared.Front(), m_prefetchBuffer) != api::kOk) {
                    break;  // no memory for a piece: try again at the next wake-up
                }
            }
            m_listLock->Unlock();
        }
        t.idle->Set();
        t.wake->Wait(api::kWaitForever);
    }
    m_mm->Free(m_prefetchBuffer);
    m_prefetchBuffer = nullptr;
    if (m_log != nullptr) {
        m_log->Trace(0x10, 6, "PrefetchProc stopped, TaskId=0x%x", t.taskId);
    }
    t.exited = 1;
    t.idle->Set();
}

CPrefetchOp* CTaskManager::NewOp(CCacheDevice* device, uint64_t offset, uint64_t length,
                                 uint8_t meta) {
    auto* op = static_cast<CPrefetchOp*>(m_mm->Malloc(sizeof(CPrefetchOp), api::kMallocZero));
    if (op != nullptr) {
        *op = CPrefetchOp{device, offset, length, meta, Link{}, Link{}};
        m_outstanding++;
    }
    return op;
}

void CTaskManager::FreeOp(CPrefetchOp* op) {
    m_mm->Free(op);
    m_outstanding--;
}

uint64_t CTaskManager::Budget(bool metaData) {
    CSmartList& list = metaData ? m_manager->MetaList() : m_manager->DataList();
    return list.MaxSizeInBlocks * uint64_t{m_manager->GetBlockSize()};
}

uint32_t CTaskManager::QueuedCount() {
    Hold hold(m_listLock);
    return m_queuedCount;
}

uint64_t CTaskManager::QueuedBytes() {
    Hold hold(m_listLock);
    return m_queuedBytes;
}

api::Result CTaskManager::AddPrefetchRequest(CCacheDevice* device, uint64_t offset, uint64_t length,
                                             bool metaData) {
    CPrefetchOp* op = NewOp(device, offset, length, metaData ? 1 : 0);
    if (op == nullptr) {
        return api::kErrNoMemory;
    }
    {
        Hold hold(m_intakeLock);
        m_preliminary.PushBack(op);
    }
    bool busy;
    {
        Hold hold(m_prefetch.lock);
        busy = m_prefetch.inProgress != nullptr;
    }
    if (!busy) {
        m_prefetch.wake->Set();
    }
    return api::kOk;
}

void CTaskManager::ProcessPrelPrefetchQueue() {
    for (;;) {
        CPrefetchOp* op = nullptr;
        {
            Hold hold(m_intakeLock);
            op = m_preliminary.Front();
            if (op != nullptr) {
                m_preliminary.Remove(op);
            }
        }
        if (op == nullptr) {
            return;
        }
        if (api::Result r = PreparePrefetchRequest(op); r != api::kOk) {
            if (m_log != nullptr) {
                m_log->Error(static_cast<int32_t>(r), kSource, __LINE__);
            }
            return;
        }
    }
}

void CTaskManager::PrintPrefetchListInfo(CCacheDevice* device) {
    if (m_log == nullptr) {
        return;
    }
    m_log->Trace(0x40, 10, "%d requests in prefetch queue for all devices", m_queuedCount);
    if (!device->m_prefetchList.Empty()) {
        m_log->Trace(0x80, 12, "Prefetch list for device id=0x%x", device->m_deviceId.load());
        for (CPrefetchOp* r = device->m_prefetchList.Front(); r != nullptr;
             r = QueueList::Next(r)) {
            m_log->Trace(0x80, 12, "Offset=0x%llx, Size=0x%x, m=%d",
                         static_cast<unsigned long long>(r->offset),
                         static_cast<unsigned>(r->length), r->metaData);
        }
    }
}

// With the list lock held.
api::Result CTaskManager::PreparePrefetchRequest(CPrefetchOp* op) {
    const uint64_t B = m_manager->GetBlockSize();
    const char* kind = op->metaData ? "metadata" : "data";
    if (!m_manager->MetaDataOn()) {
        op->metaData = 0;
        kind = "data";
    }
    const uint64_t budget = Budget(op->metaData != 0);
    CCacheDevice* dev = op->device;
    uint64_t start = op->offset & ~(B - 1);
    uint64_t end = op->offset + op->length;
    end = (end + B - 1) & ~(B - 1);
    op->offset = start;
    op->length = end - start;
    auto drop = [&](const char* why, uint64_t shown) {
        if (m_log != nullptr) {
            m_log->Trace(0x20, 8,
                         "%s (0x%x) is more than cache size (0x%x) for %s. Request ignored: "
                         "DeviceId=0x%x, Offset=0x%llx, Size=0x%x",
                         why, static_cast<unsigned>(shown), static_cast<unsigned>(budget), kind,
                         dev->m_deviceId.load(), static_cast<unsigned long long>(op->offset),
                         static_cast<unsigned>(op->length));
        }
        FreeOp(op);
        return api::kOk;
    };
    if (op->length > budget) {
        return drop("Prefetch size", op->length);
    }
    if (op->length + m_queuedBytes > budget) {
        uint64_t overlap = 0;
        for (CPrefetchOp* r = dev->m_prefetchList.Front(); r != nullptr; r = QueueList::Next(r)) {
            if (r->metaData == op->metaData) {
                uint64_t s = std::max(r->offset, op->offset);
                uint64_t e = std::min(r->offset + r->length, op->offset + op->length);
                overlap += e > s ? e - s : 0;
            }
        }
        uint64_t sum = m_queuedBytes - overlap;
        if (sum + op->length > budget) {
            return drop("Sum of prefetch sizes", sum + op->length);
        }
    }
    if (m_log != nullptr) {
        m_log->Trace(0x40, 10, "Add prefetch request: DeviceId=0x%x, Offset=0x%llx, Size=0x%x",
                     dev->m_deviceId.load(), static_cast<unsigned long long>(op->offset),
                     static_cast<unsigned>(op->length));
    }
    {
        Hold hold(m_prefetch.lock);
        CPrefetchOp* run = m_prefetch.inProgress;
        if (run != nullptr && run->device == dev) {
            uint64_t rs = run->offset, re = run->offset + run->length;
            uint64_t s = op->offset, e = op->offset + op->length;
            if (s >= rs && e <= re) {
                FreeOp(op);
                return api::kOk;
            }
            if (s < rs && e > rs && e <= re) {
                op->length = rs - s;
            } else if (s >= rs && s < re && e > re) {
                op->offset = re;
                op->length = e - re;
            } else if (s < rs && e > re) {
                if (m_log != nullptr) {
                    m_log->Trace(0x40, 10, "Split prefetch request");
                }
                CPrefetchOp* tail = NewOp(dev, re, e - re, op->metaData);
                op->length = rs - s;
                if (tail == nullptr) {
                    FreeOp(op);
                    if (m_log != nullptr) {
                        m_log->Error(static_cast<int32_t>(api::kErrNoMemory), kSource, __LINE__);
                    }
                    return api::kErrNoMemory;
                }
                m_prefetch.lock->Unlock();
                api::Result r = PreparePrefetchRequest(tail);
                m_prefetch.lock->Lock();
                if (r != api::kOk) {
                    FreeOp(op);
                    return r;
                }
                if (m_log != nullptr) {
                    m_log->Trace(
                        0x40, 10, "Add prefetch request: DeviceId=0x%x, Offset=0x%llx, Size=0x%x",
                        dev->m_deviceId.load(), static_cast<unsigned long long>(op->offset),
                        static_cast<unsigned>(op->length));
                }
            }
        }
    }
    // Merge with the device's queued requests of the same kind.
    const uint64_t s = op->offset, e = op->offset + op->length;
    CPrefetchOp* survivor = nullptr;
    CPrefetchOp* after = nullptr;  // the last request of the kind before the new one
    for (CPrefetchOp* r = dev->m_prefetchList.Front(); r != nullptr;) {
        CPrefetchOp* next = QueueList::Next(r);
        if (r->offset > e) {
            break;
        }
        if (r->metaData == op->metaData) {
            uint64_t rs = r->offset, re = r->offset + r->length;
            if (survivor == nullptr && rs <= e && re >= s) {
                uint64_t ns = std::min(rs, s), ne = std::max(re, e);
                m_queuedBytes += (ne - ns) - r->length;
                r->offset = ns;
                r->length = ne - ns;
                survivor = r;
            } else if (survivor != nullptr && rs >= s && rs <= e) {
                uint64_t se = survivor->offset + survivor->length;
                if (re > se) {
                    m_queuedBytes += re - se;
                    survivor->length = re - survivor->offset;
                }
                m_queuedBytes -= r->length;
                dev->m_prefetchList.Remove(r);
                UnlinkPrepared(r);
                FreeOp(r);
            } else if (survivor == nullptr) {
                after = r;
            }
        }
        r = next;
    }
    if (survivor != nullptr) {
        FreeOp(op);
        PrintPrefetchListInfo(dev);
        return api::kOk;
    }
    if (dev->m_closed.load() != 0) {
        FreeOp(op);
        return api::kOk;
    }
    if (m_queuedCount >= kPrefetchLimit + 1) {
        if (m_log != nullptr) {
            m_log->Trace(0x20, 8,
                         "Current prefetch count %d is more than prefetch count limit %d. Request "
                         "ignored: DeviceId=0x%x, Offset=0x%llx, Size=0x%x",
                         m_queuedCount, kPrefetchLimit, dev->m_deviceId.load(),
                         static_cast<unsigned long long>(op->offset),
                         static_cast<unsigned>(op->length));
        }
        FreeOp(op);
        return api::kOk;
    }
    m_queuedBytes += op->length;
    m_queuedCount++;
    dev->m_prefetchList.InsertBefore(
        op, after != nullptr ? QueueList::Next(after) : dev->m_prefetchList.Front());
    m_prepared.PushBack(op);
    PrintPrefetchListInfo(dev);
    bool busy;
    {
        Hold hold(m_prefetch.lock);
        busy = m_prefetch.inProgress != nullptr;
    }
    if (!busy) {
        m_prefetch.wake->Set();
    }
    return api::kOk;
}

void CTaskManager::UnlinkPrepared(CPrefetchOp* op) {
    if (OrderList::Linked(op)) {
        m_prepared.Remove(op);
        m_queuedCount--;
    }
}

// With the list lock held; it is released for the read itself.
api::Result CTaskManager::ProcessPrefetchRequest(CPrefetchOp* op, uint8_t* buffer) {
    const uint64_t piece = std::max<uint64_t>(kRunBuffer, m_manager->GetBlockSize());
    CPrefetchOp* run = op;
    if (op->length > piece) {
        run = NewOp(op->device, op->offset, piece, op->metaData);
        if (run == nullptr) {
            return api::kErrNoMemory;
        }
        op->offset += piece;
        op->length -= piece;
    } else {
        op->device->m_prefetchList.Remove(op);
        UnlinkPrepared(op);
    }
    {
        Hold hold(m_prefetch.lock);
        m_prefetch.inProgress = run;
    }
    m_listLock->Unlock();
    if (m_log != nullptr) {
        m_log->Trace(0x40, 10, "Process prefetch request: DeviceId=0x%x, Offset=0x%llx, Size=0x%x",
                     run->device->m_deviceId.load(), static_cast<unsigned long long>(run->offset),
                     static_cast<unsigned>(run->length));
    }
    api::Result r = m_manager->ReadBytes(run->device, run->offset, static_cast<size_t>(run->length),
                                         run->metaData != 0, true, buffer);
    if (r != api::kOk && m_log != nullptr) {
        m_log->Error(static_cast<int32_t>(r), kSource, __LINE__);
    }
    if (m_log != nullptr) {
        m_log->Trace(0x40, 10, "Prefetching finished: DeviceId=0x%x, Offset=0x%llx, Size=0x%x",
                     run->device->m_deviceId.load(), static_cast<unsigned long long>(run->offset),
                     static_cast<unsigned>(run->length));
    }
    m_listLock->Lock();
    ProcessPrelPrefetchQueue();
    m_queuedBytes -= std::min(m_queuedBytes, run->length);
    {
        Hold hold(m_prefetch.lock);
        FreeOp(run);
        m_prefetch.inProgress = nullptr;
    }
    m_prefetch.done->Set();
    return api::kOk;
}

api::Result CTaskManager::CheckRequestInPrefetchList(CCacheDevice* device, uint64_t offset,
                                                     uint64_t length) {
    // No request anywhere, none in progress: nothing to cut or wait for. A
    // request that comes after this look fills only blocks nobody holds
    // data in (the read path checks under each block's lock).
    if (m_outstanding.load() == 0) {
        return api::kOk;
    }
    const uint64_t B = m_manager->GetBlockSize();
    const uint64_t A = offset & ~(B - 1);
    const uint64_t E = A + (((offset - A) + length + B - 1) & ~(B - 1));
    bool noMemory = false;
    // Trims one request against [A, E); false when it is to be removed.
    auto trim = [&](CPrefetchOp* r, CPrefetchOp** split) {
        *split = nullptr;
        uint64_t rs = r->offset, re = r->offset + r->length;
        if (re <= A || rs >= E) {
            return true;
        }
        if (rs >= A && re <= E) {
            return false;
        }
        if (rs >= A) {
            r->offset = E;
            r->length = re - E;
        } else if (re <= E) {
            r->length = A - rs;
        } else {
            r->length = A - rs;
            *split = NewOp(r->device, E, re - E, r->metaData);
            noMemory = noMemory || *split == nullptr;
        }
        return true;
    };
    {
        Hold hold(m_intakeLock);
        for (CPrefetchOp* r = m_preliminary.Front(); r != nullptr;) {
            CPrefetchOp* next = QueueList::Next(r);
            if (r->device == device) {
                CPrefetchOp* split = nullptr;
                if (!trim(r, &split)) {
                    m_preliminary.Remove(r);
                    FreeOp(r);
                } else if (split != nullptr) {
                    m_preliminary.InsertBefore(split, next);
                }
            }
            r = next;
        }
    }
    {
        Hold hold(m_listLock);
        for (CPrefetchOp* r = device->m_prefetchList.Front(); r != nullptr && r->offset <= E;) {
            CPrefetchOp* next = QueueList::Next(r);
            uint64_t before = r->length;
            CPrefetchOp* split = nullptr;
            if (!trim(r, &split)) {
                device->m_prefetchList.Remove(r);
                UnlinkPrepared(r);
                m_queuedBytes -= before;
                FreeOp(r);
            } else {
                m_queuedBytes -= before - r->length;
                if (split != nullptr) {
                    device->m_prefetchList.InsertBefore(split, next);
                    m_prepared.InsertBefore(split, OrderList::Next(r));
                    m_queuedCount++;
                    m_queuedBytes += split->length;
                }
            }
            r = next;
        }
    }
    m_prefetch.WaitIfRequestProcessed(device, A, E - A, m_log);
    return noMemory ? api::kErrNoMemory : api::kOk;
}

void CTaskManager::ClearTasks(CCacheDevice* device) {
    {
        Hold hold(m_intakeLock);
        for (CPrefetchOp* r = m_preliminary.Front(); r != nullptr;) {
            CPrefetchOp* next = QueueList::Next(r);
            if (r->device == device) {
                m_preliminary.Remove(r);
                FreeOp(r);
            }
            r = next;
        }
    }
    {
        Hold hold(m_listLock);
        while (CPrefetchOp* r = device->m_prefetchList.Front()) {
            device->m_prefetchList.Remove(r);
            UnlinkPrepared(r);
            m_queuedBytes -= std::min(m_queuedBytes, r->length);
            FreeOp(r);
        }
    }
    m_prefetch.WaitIfRequestProcessed(device, 0, ~uint64_t{0}, m_log);
    m_flush.WaitForFinish(device, m_log);
}

}  // namespace cachemgm
