// The data copy of a copy list, device to device, in batches: the caller's
// thread queues pieces and reads a batch while an optional writer thread
// writes the previous one.
#include <algorithm>
#include <cstring>

#include "core/api/thread.h"
#include "ite/inplace_record.h"
#include "ite/ite_frame.h"
#include "ite/swap_rwblock.h"
#include "ite/ufile_tree.h"
#include "vozd/src/facade/vozd.h"

namespace ite {

namespace {

constexpr const char* kUnit = "core/copydata";
constexpr uint64_t kBatchBytes = 0x800000;
constexpr uint64_t kThreadedBatchBytes = 0x1000000;

enum WriterState : uint32_t {
    kWriterNone = 0,
    kWriterStarted = 1,
    kWriterWaiting = 2,
    kWriterWriting = 3,
};

uint64_t RoundUp(uint64_t value, uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

// Whether [offset, offset + length) lies inside a device of `bytes`.
bool Inside(uint64_t sector, uint64_t sectorSize, uint64_t skip, uint64_t length, uint64_t bytes) {
    if (sectorSize == 0 || sector > bytes / sectorSize)
        return false;
    const uint64_t at = sector * sectorSize;
    return skip <= bytes - at && length <= bytes - at - skip;
}

void EmptyBatch(RWCopyData* batch) {
    batch->free = batch->size;
    batch->count = 0;
    batch->placeCount = 0;
}

// Bytes a piece takes in a batch: its whole source sectors, and its whole
// target sectors counted from where its data starts.
uint64_t Reservation(uint64_t skip, uint64_t length, uint64_t ss, uint64_t ds) {
    return std::max(RoundUp(skip + length, ss), skip + RoundUp(length, ds));
}

}  // namespace

#define COPY_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

// --- Batches -----------------------------------------------------------------

Result UFileTree::PrepareCopyBuffers() {
    if (threadFactory == nullptr && iface != nullptr)
        threadFactory = iface->Query<api::IThreadFactory>(api::kSvcThreadFactory);
    const uint64_t size = threadFactory != nullptr ? kThreadedBatchBytes : kBatchBytes;
    const int batches = threadFactory != nullptr ? 2 : 1;
    for (int i = 0; i < batches; ++i) {
        RWCopyData& b = copyBuffers[i];
        if (b.buffer != nullptr && b.size != size) {
            mm->Free(b.buffer);
            b.buffer = nullptr;
        }
        if (b.buffer == nullptr) {
            b.buffer = static_cast<uint8_t*>(mm->Malloc(size, 1u));
            if (b.buffer == nullptr)
                return COPY_ERROR(api::kErrNoMemory);
            b.size = size;
        }
        b.maxEntries = RWCopyData::kMaxEntries;
        EmptyBatch(&b);
    }
    fillBuffers = &copyBuffers[0];
    writeBuffers = threadFactory != nullptr ? &copyBuffers[1] : nullptr;
    writerError.store(api::kOk);
    return api::kOk;
}

void UFileTree::ReleaseCopyBuffers() {
    DeleteCThread();
    for (RWCopyData& b : copyBuffers) {
        mm->Free(b.buffer);
        b.buffer = nullptr;
        b.size = 0;
        b.free = 0;
        b.count = 0;
        b.placeCount = 0;
    }
    fillBuffers = nullptr;
    writeBuffers = nullptr;
}

// --- Queueing ----------------------------------------------------------------

Result UFileTree::CopyChain(uint32_t scls, uint16_t soff, uint32_t dcls, uint16_t doff,
                            uint32_t len) {
    const uint64_t ss = sectorSize, ds = dstSectorSize;
    if (ss == 0 || ds == 0 || clusterSize < ss || dstClusterSize < ds)
        return COPY_ERROR(api::kErrInvalid);
    uint64_t n = uint64_t(len >> 1) * 512;
    if (n == 0)
        return api::kOk;
    // A sparse source has no position: its zeros need no offset either.
    uint64_t s = 0, r = 0;
    if (scls != kNoCluster) {
        s = uint64_t(scls) * (clusterSize / ss) + reservedSectors + uint64_t(soff) * 512 / ss;
        r = uint64_t(soff) * 512 % ss;
        // Sector 0 is the "no source" marker; a real piece never lives there.
        if (s == 0)
            return COPY_ERROR(api::kErrInvalid);
    }
    uint64_t d = uint64_t(dcls) * (dstClusterSize / ds) + dstReserved + uint64_t(doff) * 512 / ds;
    const uint64_t q = uint64_t(doff) * 512 % ds;
    if (d == 0)
        return COPY_ERROR(api::kErrInvalid);
    if (q != 0) {
        const uint64_t head = std::min(ds - q, n);
        if (Result res = CopySectors(s, r, d, q, head); res != api::kOk)
            return res;
        if (s != 0) {
            s += (r + head) / ss;
            r = (r + head) % ss;
        }
        n -= head;
        d += 1;
    } else if (n % ds != 0) {
        if (Result res = CopySectors(s, r, d, 0, 0); res != api::kOk)
            return res;
    }
    if (n == 0)
        return api::kOk;
    return CopySectors(s, r, d, 0, n);
}

Result UFileTree::CopySectors(uint64_t& S, uint64_t R, uint64_t& D, uint64_t Q, uint64_t N) {
    const uint64_t ss = sectorSize, ds = dstSectorSize;
    if (ss == 0 || ds == 0 || dstDevice == nullptr)
        return COPY_ERROR(api::kErrInvalid);
    if (fillBuffers == nullptr || fillBuffers->buffer == nullptr) {
        if (Result r = PrepareCopyBuffers(); r != api::kOk)
            return r;
    }
    if (N == 0)
        return fillBuffers->count != 0 ? ReadWriteBuffers() : api::kOk;
    if (S != 0) {
        S += R / ss;
        R %= ss;
    } else {
        R = 0;
    }
    D += Q / ds;
    Q %= ds;
    // Sector 0 marks "nothing to write"; a piece aimed there is bad input.
    if (D == 0 || !Inside(D, ds, Q, N, dstDevice->GetNumberOfBytes()))
        return COPY_ERROR(api::kErrInvalid);
    if (S != 0 &&
        (directReadDevice == nullptr || !Inside(S, ss, R, N, directReadDevice->GetNumberOfBytes())))
        return COPY_ERROR(api::kErrInvalid);

    if (Q != 0) {
        if (N > ds - Q)
            return COPY_ERROR(api::kErrInvalid);
        if (msg != nullptr)
            msg->StepIt(N);
        if (S != 0)
            directReadDevice->ReadBytes(S * ss, nullptr, size_t(N), api::kRwPrefetch);
        return QueueHead(S, R, D, Q, N);
    }

    const uint64_t limit = std::max(ss, ds);
    for (;;) {
        RWCopyData* b = fillBuffers;
        if (Reservation(R, N, ss, ds) <= b->free)
            break;
        uint64_t P = b->free >= limit + R ? (b->free - R) / ds * ds : 0;
        while (P != 0 && Reservation(R, P, ss, ds) > b->free)
            P -= ds;
        if (P >= N)
            P = N / ds * ds;
        if (P == 0) {
            if (b->count == 0)
                return COPY_ERROR(api::kErrInvalid);
            if (Result r = ReadWriteBuffers(); r != api::kOk)
                return r;
            continue;
        }
        uint64_t pieceS = S, pieceD = D;
        if (Result r = CopySectors(pieceS, R, pieceD, 0, P); r != api::kOk)
            return r;
        if (S != 0) {
            S += (R + P) / ss;
            R = (R + P) % ss;
        }
        D += P / ds;
        N -= P;
    }
    if (fillBuffers->count >= fillBuffers->maxEntries) {
        if (Result r = ReadWriteBuffers(); r != api::kOk)
            return r;
    }
    if (msg != nullptr)
        msg->StepIt(N);

    RWCopyData* b = fillBuffers;
    const uint64_t reserve = Reservation(R, N, ss, ds);
    uint8_t* at = b->buffer + (b->size - b->free);
    RWCopyEntry& e = b->entries[b->count++];
    e.srcSector = S;
    e.srcCount = (R + N + ss - 1) / ss;
    e.readPtr = at;
    e.writePtr = at + R;
    e.dstSector = D;
    e.dstCount = RoundUp(N, ds) / ds;
    b->free -= reserve;
    // What the target sector holds after the piece's end is zeros, never
    // the bytes a former batch left in the buffer.
    if (N % ds != 0)
        b->places[b->placeCount++] = {nullptr, e.writePtr + N, RoundUp(N, ds) - N};
    if (S != 0)
        directReadDevice->ReadBytes(S * ss, nullptr, size_t(e.srcCount * ss), api::kRwPrefetch);
    return api::kOk;
}

// The head of a piece that starts inside target sector D at byte Q. The
// sector is written once: the queued piece ending in it carries the write
// and the head's bytes are copied into it after the reads. Without such a
// piece in the batch the sector is read from the target, patched and
// written back.
Result UFileTree::QueueHead(uint64_t S, uint64_t R, uint64_t D, uint64_t Q, uint64_t N) {
    const uint64_t ss = sectorSize, ds = dstSectorSize;
    RWCopyData* b = fillBuffers;
    RWCopyEntry* prev = nullptr;
    for (uint32_t i = b->count; i-- > 0;) {
        if (b->entries[i].dstSector != 0) {
            prev = &b->entries[i];
            break;
        }
    }
    const uint64_t reserve = S != 0 ? RoundUp(R + N, ss) : 0;
    if (prev != nullptr && prev->dstSector + prev->dstCount - 1 == D && b->count < b->maxEntries &&
        b->placeCount < RWCopyData::kMaxEntries && reserve <= b->free) {
        uint8_t* sector = prev->writePtr + ds * (prev->dstCount - 1);
        if (S == 0) {
            b->places[b->placeCount++] = {nullptr, sector + Q, N};
            return api::kOk;
        }
        uint8_t* at = b->buffer + (b->size - b->free);
        RWCopyEntry& e = b->entries[b->count++];
        e = {S, reserve / ss, at, 0, 0, at + R};
        b->free -= reserve;
        b->places[b->placeCount++] = {at + R, sector + Q, N};
        return api::kOk;
    }

    // Everything queued so far reaches the target before the sector is read.
    if (b->count != 0) {
        if (Result r = ReadWriteBuffers(); r != api::kOk)
            return r;
    }
    if (writerState.load() != kWriterNone) {
        writerIdle->Wait(api::kWaitForever);
        const Result w = writerError.load();
        writerIdle->Set();
        if (w != api::kOk)
            return COPY_ERROR(w);
    }
    const uint64_t readBytes = S != 0 ? RoundUp(R + N, ss) : 0;
    auto* tmp = static_cast<uint8_t*>(mm->Malloc(ds + readBytes, 1u));
    if (tmp == nullptr)
        return COPY_ERROR(api::kErrNoMemory);
    Result r = dstDevice->ReadBytes(D * ds, tmp, size_t(ds), 0);
    if (r == api::kOk && S != 0)
        r = directReadDevice->ReadBytes(S * ss, tmp + ds, size_t(readBytes), 0);
    if (r == api::kOk) {
        if (S != 0)
            std::memcpy(tmp + Q, tmp + ds + R, size_t(N));
        else
            std::memset(tmp + Q, 0, size_t(N));
        std::memset(tmp + Q + N, 0, size_t(ds - Q - N));
        if ((treeFlags2 & kSwapBeforeWrite) != 0)
            r = SwapBuff(D, 1, false);
        if (r == api::kOk)
            r = dstDevice->WriteBytes(D * ds, tmp, size_t(ds), 0);
    }
    mm->Free(tmp);
    return r == api::kOk ? api::kOk : COPY_ERROR(r);
}

// --- Reading and writing a batch ---------------------------------------------

Result UFileTree::ReadBuffers(RWCopyData* batch) {
    if (batch == nullptr)
        return COPY_ERROR(api::kErrInvalid);
    const uint64_t ss = sectorSize;
    const uint32_t count = std::min(batch->count, batch->maxEntries);
    // Merge reads of consecutive source sectors that land back to back.
    RWCopyEntry* head = count != 0 ? &batch->entries[0] : nullptr;
    for (uint32_t i = 1; i < count; ++i) {
        RWCopyEntry& e = batch->entries[i];
        if (head->srcSector != 0 && head->srcCount != 0 && e.srcCount != 0 &&
            e.srcSector == head->srcSector + head->srcCount &&
            e.readPtr == head->readPtr + head->srcCount * ss) {
            head->srcCount += e.srcCount;
            e.srcCount = 0;
        } else {
            head = &e;
        }
    }
    // Ascending source order; equal keys keep their queue order.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t j = i;
        while (j > 0 &&
               batch->entries[i].srcSector < batch->entries[batch->order[j - 1]].srcSector) {
            batch->order[j] = batch->order[j - 1];
            --j;
        }
        batch->order[j] = i;
    }
    const uint64_t srcBytes =
        directReadDevice != nullptr ? directReadDevice->GetNumberOfBytes() : 0;
    for (uint32_t k = 0; k < count; ++k) {
        RWCopyEntry& e = batch->entries[batch->order[k]];
        if (e.srcCount == 0)
            continue;
        const uint64_t bytes = e.srcCount * ss;
        if (e.readPtr < batch->buffer || bytes > batch->size ||
            uint64_t(e.readPtr - batch->buffer) > batch->size - bytes)
            return COPY_ERROR(api::kErrInvalid);
        if (e.srcSector == 0) {
            std::memset(e.readPtr, 0, size_t(bytes));
            continue;
        }
        if (!Inside(e.srcSector, ss, 0, bytes, srcBytes))
            return COPY_ERROR(api::kErrInvalid);
        if (Result r = directReadDevice->ReadBytes(e.srcSector * ss, e.readPtr, size_t(bytes), 0);
            r != api::kOk) {
            if (log != nullptr)
                log->Trace(1, 4, "ReadBuffers sector 0x%llx count 0x%llx failed",
                           static_cast<unsigned long long>(e.srcSector),
                           static_cast<unsigned long long>(e.srcCount));
            return COPY_ERROR(r);
        }
    }
    for (uint32_t i = 0; i < batch->placeCount; ++i) {
        const RWCopyPlace& p = batch->places[i];
        if (p.from != nullptr)
            std::memmove(p.to, p.from, size_t(p.length));
        else
            std::memset(p.to, 0, size_t(p.length));
    }
    batch->placeCount = 0;
    return api::kOk;
}

// Runs on the writer thread too: it logs nothing, its caller does.
Result UFileTree::WriteBuffers(RWCopyData* batch) {
    if (batch == nullptr)
        return api::kErrInvalid;
    const uint64_t ds = dstSectorSize;
    const uint32_t count = std::min(batch->count, batch->maxEntries);
    RWCopyEntry* head = count != 0 ? &batch->entries[0] : nullptr;
    for (uint32_t i = 1; i < count; ++i) {
        RWCopyEntry& e = batch->entries[i];
        if (head->dstSector != 0 && e.dstSector == head->dstSector + head->dstCount &&
            e.writePtr == head->writePtr + head->dstCount * ds) {
            head->dstCount += e.dstCount;
            e.dstCount = 0;
        } else {
            head = &e;
        }
    }
    Result result = api::kOk;
    // The old data under every run of the batch are kept (and recorded)
    // before the first of its writes.
    if ((treeFlags2 & kSwapBeforeWrite) != 0) {
        if (swapBlock != nullptr)
            swapBlock->holdNotes = true;
        for (uint32_t i = 0; i < count && result == api::kOk; ++i) {
            const RWCopyEntry& e = batch->entries[i];
            if (e.dstSector != 0 && e.dstCount != 0)
                result = SwapBuff(e.dstSector, e.dstCount, false);
        }
        if (swapBlock != nullptr) {
            swapBlock->holdNotes = false;
            if (result == api::kOk)
                result = swapBlock->Settle();
        }
    }
    const uint64_t dstBytes = dstDevice != nullptr ? dstDevice->GetNumberOfBytes() : 0;
    for (uint32_t i = 0; i < count && result == api::kOk; ++i) {
        const RWCopyEntry& e = batch->entries[i];
        if (e.dstSector == 0 || e.dstCount == 0)
            continue;
        const uint64_t bytes = e.dstCount * ds;
        if (!Inside(e.dstSector, ds, 0, bytes, dstBytes) || e.writePtr < batch->buffer ||
            bytes > batch->size || uint64_t(e.writePtr - batch->buffer) > batch->size - bytes) {
            result = api::kErrInvalid;
            break;
        }
        result = dstDevice->WriteBytes(e.dstSector * ds, e.writePtr, size_t(bytes), 0);
    }
    // A committed run notes how far it got once the batch is on the medium.
    if (result == api::kOk && count != 0 && inPlaceRecord != nullptr &&
        inPlaceRecord->Committed()) {
        result = dstDevice->Flush(0);
        if (result == api::kErrNotSupported)
            result = api::kOk;
        if (result == api::kOk)
            result = inPlaceRecord->NotePosition(inPlaceStage, inPlaceChain);
    }
    EmptyBatch(batch);
    return result;
}

Result UFileTree::ReadWriteBuffers() {
    if (fillBuffers == nullptr)
        return COPY_ERROR(api::kErrInvalid);
    if (Result r = ReadBuffers(fillBuffers); r != api::kOk)
        return r;
    if (writerState.load() != kWriterNone) {
        writerIdle->Wait(api::kWaitForever);
        if (Result w = writerError.load(); w != api::kOk) {
            if (log != nullptr)
                log->Error(w, kUnit, __LINE__, "WriteProc");
            return w;
        }
        std::swap(fillBuffers, writeBuffers);
        workReady->Set();
        return api::kOk;
    }
    if (writeBuffers != nullptr) {
        if (Result w = writerError.load(); w != api::kOk)
            return COPY_ERROR(w);
        const Result r = WriteBuffers(writeBuffers);
        writeBuffers = nullptr;
        if (r != api::kOk)
            return COPY_ERROR(r);
    }
    if (Result r = WriteBuffers(fillBuffers); r != api::kOk)
        return COPY_ERROR(r);
    return api::kOk;
}

// --- Writer ------------------------------------------------------------------

Result UFileTree::CreateCThread(int (*procedure)(void*)) {
    if (threadFactory == nullptr || writerState.load() != kWriterNone || writerThread != nullptr)
        return api::kOk;
    api::IThread* thread = threadFactory->CreateThread();
    api::IEvent* idle = threadFactory->CreateEvent();
    api::IEvent* work = threadFactory->CreateEvent();
    if (thread == nullptr || idle == nullptr || work == nullptr) {
        // The copy runs on the caller's thread alone.
        if (thread != nullptr)
            thread->Destroy();
        if (idle != nullptr)
            idle->Destroy();
        if (work != nullptr)
            work->Destroy();
        return api::kOk;
    }
    if (log != nullptr)
        log->Trace(8, 4, "CreateCThread");
    writerThread = thread;
    writerIdle = idle;
    workReady = work;
    writerError.store(api::kOk);
    writerState.store(kWriterStarted);
    if (Result r = thread->Start(procedure, this); r != api::kOk) {
        writerState.store(kWriterNone);
        writerThread = nullptr;
        writerIdle = nullptr;
        workReady = nullptr;
        thread->Destroy();
        idle->Destroy();
        work->Destroy();
        return COPY_ERROR(r);
    }
    if (log != nullptr)
        log->Trace(8, 4, "~CreateCThread");
    return api::kOk;
}

int UFileTree::s_WriteProc(void* tree) {
    if (tree == nullptr)
        return api::kErrInvalid;
    static_cast<UFileTree*>(tree)->WriteProc();
    return api::kOk;
}

// The writer thread's loop; it touches writeBuffers only after workReady.
void UFileTree::WriteProc() {
    for (;;) {
        writerIdle->Set();
        writerState.store(kWriterWaiting);
        workReady->Wait(api::kWaitForever);
        RWCopyData* batch = writeBuffers;
        if (batch == nullptr)
            break;
        writerState.store(kWriterWriting);
        const Result r = WriteBuffers(batch);
        writerError.store(r);
        if (r != api::kOk)
            break;
    }
    writerState.store(kWriterNone);
    writerIdle->Set();
}

Result UFileTree::DeleteCThread() {
    if (threadFactory == nullptr) {
        writerError.store(api::kOk);
        return api::kOk;
    }
    if (writerState.load() != kWriterNone) {
        if (log != nullptr)
            log->Trace(8, 4, "Wait DeleteCThread");
        writerIdle->Wait(api::kWaitForever);
        if (log != nullptr)
            log->Trace(8, 4, "DeleteCThread");
        writeBuffers = nullptr;
        workReady->Set();
        if (writerState.load() != kWriterNone && writerError.load() == api::kOk)
            writerIdle->Wait(api::kWaitForever);
    }
    // Destroy joins the thread.
    if (writerThread != nullptr)
        writerThread->Destroy();
    if (writerIdle != nullptr)
        writerIdle->Destroy();
    if (workReady != nullptr)
        workReady->Destroy();
    writerThread = nullptr;
    writerIdle = nullptr;
    workReady = nullptr;
    writerState.store(kWriterNone);
    const Result r = writerError.load();
    if (r != api::kOk && log != nullptr)
        log->Error(r, kUnit, __LINE__, "WriteProc");
    return r;
}

// --- The copy ----------------------------------------------------------------

Result UFileTree::CopyChains(bool keepTargetTree) {
    if (msg != nullptr) {
        msg->NewProgress(keepTargetTree ? 0x8000010Bu : 0x10Bu,
                         uint64_t(std::max<int64_t>(copyList.totalBytes, 0)), "%s",
                         "Copy data clusters...");
    }
    dstClusterSize = copyList.dstClusterSize;
    dstReserved = copyList.dstReserved;
    if (Result r = PrepareCopyBuffers(); r != api::kOk)
        return r;
    if (log != nullptr) {
        log->Trace(8, 4, "sres=%x scls=%lx ss=%x dres=%x dcls=%lx ds=%x", reservedSectors,
                   static_cast<unsigned long>(clusterSize), sectorSize, dstReserved,
                   static_cast<unsigned long>(dstClusterSize), dstSectorSize);
    }
    // An in-place run writes on this thread alone: its record follows the
    // writes in order.
    const bool inPlace = inPlaceRecord != nullptr;
    if (!inPlace) {
        if (Result r = CreateCThread(&UFileTree::s_WriteProc); r != api::kOk)
            return r;
    }
    // Past the commit the run is finished forward: no break question.
    const bool committed = inPlace && inPlaceRecord->Committed();
    Result result = api::kOk;
    uint64_t number = inPlaceChainBase;
    for (SCopyChain* c = copyList.First(); c != nullptr; c = copyList.Next(c), ++number) {
        if (!committed && IsBreak()) {
            result = COPY_ERROR(api::kErrCancelled);
            break;
        }
        inPlaceChain = number;
        result = CopyChain(c->scls, c->soff, c->dcls, c->doff, c->len);
        if (result != api::kOk)
            break;
    }
    if (result == api::kOk) {
        inPlaceChain = number;
        uint64_t s = 0, d = 1;
        result = CopySectors(s, 0, d, 0, 0);
    }
    // The writer's failure wins: it is the one the target shows.
    if (Result w = DeleteCThread(); w != api::kOk)
        return w;
    return result;
}

Result UFileTree::DecompressTargetFiles() {
    if (dstTree == nullptr)
        return api::kOk;
    uint64_t count = 0;
    dstTree->ForEachObject([&](NameNode* node) {
        if ((node->info->flags & kObjCopyCompressed) != 0 && node->fileName != nullptr)
            ++count;
        return api::kOk;
    });
    if (count == 0)
        return api::kOk;
    if (log != nullptr)
        log->Trace(8, 4, "Uncompress %d files", static_cast<int>(count));
    if (msg != nullptr)
        msg->NewProgress(0x10C, count, "%s", "Uncompress data...");
    return dstTree->ForEachObject([&](NameNode* node) -> Result {
        if ((node->info->flags & kObjCopyCompressed) == 0 || node->fileName == nullptr)
            return api::kOk;
        if (Result r = DecompressDstData(node); r != api::kOk)
            return r;
        if (msg != nullptr)
            msg->StepIt(1);
        if (IsBreak())
            return COPY_ERROR(api::kErrCancelled);
        return api::kOk;
    });
}

// Zeroes each listed target cluster from its offset on: the bytes past a
// file's valid length.
Result UFileTree::ZeroTailClusters() {
    const uint64_t dcs = dstClusterSize, ds = dstSectorSize;
    if (tailClusters.Count() == 0)
        return api::kOk;
    if (dcs == 0 || ds == 0 || dstDevice == nullptr)
        return COPY_ERROR(api::kErrInvalid);
    const uint64_t bytes = dstDevice->GetNumberOfBytes();
    uint8_t* cluster = nullptr;
    bool own = false;
    if (fillBuffers != nullptr && fillBuffers->buffer != nullptr && fillBuffers->size >= dcs) {
        cluster = fillBuffers->buffer;
    } else {
        cluster = static_cast<uint8_t*>(mm->Malloc(dcs, 1u));
        own = true;
        if (cluster == nullptr)
            return COPY_ERROR(api::kErrNoMemory);
    }
    Result r = api::kOk;
    for (uint32_t i = 0; i < tailClusters.Count() && r == api::kOk; ++i) {
        const STailClusters::Entry& e = tailClusters[i];
        const uint64_t at = uint64_t(e.cluster) * dcs + uint64_t(dstReserved) * ds;
        if (at == 0 || e.offset >= dcs || at > bytes || dcs > bytes - at) {
            r = COPY_ERROR(api::kErrInvalid);
            break;
        }
        if (e.offset != 0) {
            r = dstDevice->ReadBytes(at, cluster, size_t(dcs), 0);
            if (r != api::kOk) {
                r = COPY_ERROR(r);
                break;
            }
        }
        std::memset(cluster + e.offset, 0, size_t(dcs - e.offset));
        if ((treeFlags2 & kSwapBeforeWrite) != 0 &&
            (r = SwapBuff(at / ds, dcs / ds, false)) != api::kOk)
            break;
        r = dstDevice->WriteBytes(at, cluster, size_t(dcs), 0);
        if (r != api::kOk)
            r = COPY_ERROR(r);
    }
    if (own)
        mm->Free(cluster);
    return r;
}

Result UFileTree::CopyData(api::IDeviceRWBlock* target, bool keepTargetTree) {
    if (target == nullptr)
        return COPY_ERROR(api::kErrInvalid);
    if (log != nullptr)
        log->Trace(8, 4, "UFileTree::CopyData");
    dstDevice = target;
    dstSectorSize = target->GetSectorSize();
    Result r = api::kOk;
    if (copyList.Count() != 0) {
        r = CopyChains(keepTargetTree);
        if (r == api::kOk)
            r = DecompressTargetFiles();
        if (r == api::kOk)
            r = ZeroTailClusters();
    }
    if (r == api::kOk && delayedWrites != nullptr)
        r = DirectWriteBuffers();
    // Also after a failure: nobody else would release the target's tree.
    if (!keepTargetTree && dstTree != nullptr) {
        dstTree->Destroy();
        dstTree = nullptr;
    }
    return r;
}

// --- Changed ranges, file by file ---------------------------------------------

namespace {

constexpr uint32_t kCdpBufferBytes = 0x100000;
constexpr uint8_t kUtf16 = 2;

// The next range at or after `from`; false at the end or on a failure
// (kept in *result). A range before `from`, or one that wraps, is the
// callback's fault: it would copy forever.
bool NextRange(UFileTree::CdpRangeFn range, uint64_t context, uint64_t file, uint64_t from,
               uint64_t* start, uint64_t* length, Result* result) {
    *start = 0;
    *length = 0;
    *result = range(context, file, from, start, length);
    if (*result != api::kOk || *length == 0)
        return false;
    if (*start < from || *length > ~uint64_t{0} - *start) {
        *result = api::kErrInvalid;
        return false;
    }
    return true;
}

}  // namespace

Result UFileTree::CopyCdpFile(uint64_t index, NameNode* source, uint64_t context,
                              CdpRangeFn range) {
    NameNode* target = dstTree->GetLinkedNode(source);
    if (target == nullptr) {
        if (log != nullptr)
            log->Trace(8, 4, "!!! Cft file %ld not found\n", static_cast<long>(index));
        return api::kOk;
    }
    if (Result r = GetFilePath(source, false); r != api::kOk)
        return COPY_ERROR(r);
    if (Result r = dstTree->GetFilePath(target, false); r != api::kOk)
        return COPY_ERROR(r);
    if (log != nullptr) {
        log->Trace(8, 4, "Cft file %ld Id=0x%llx cId=0x%llx", static_cast<long>(index),
                   static_cast<unsigned long long>(source->Id()),
                   static_cast<unsigned long long>(target->Id()));
    }
    VOZD::CVOZD* from = vozd;
    VOZD::CVOZD* to = dstTree->vozd;
    const uint16_t* dstPath = dstTree->pathBuf;
    VOZD::VOZDFileHandle* in = nullptr;
    VOZD::VOZDFileHandle* out = nullptr;
    Result r = from->Open(&in, kUtf16, pathBuf, 0);
    if (r == api::kOk)
        r = to->Open(&out, kUtf16, dstPath, 0);
    uint64_t writeTime = 0;
    if (r == api::kOk && to->GetTimes(kUtf16, dstPath, nullptr, nullptr, &writeTime) != api::kOk)
        writeTime = 0;
    uint64_t at = 0, length = 0;
    bool fileEnded = false;
    while (r == api::kOk && !fileEnded && NextRange(range, context, index, at, &at, &length, &r)) {
        if (log != nullptr) {
            log->Trace(16, 6, "range o=0x%llx s=0x%llx", static_cast<unsigned long long>(at),
                       static_cast<unsigned long long>(length));
        }
        r = from->Seek(in, int64_t(at), VOZD::kSeekAbsolute);
        if (r == api::kOk)
            r = to->Seek(out, int64_t(at), VOZD::kSeekAbsolute);
        for (uint64_t left = length; r == api::kOk && left != 0;) {
            const size_t want = size_t(std::min<uint64_t>(left, workBufSize));
            size_t got = 0;
            r = from->Read(&got, workBuf, want, in);
            if (r != api::kOk)
                break;
            if (got != want && log != nullptr) {
                log->Trace(2, 0, "!!! Offset 0x%llx: read 0x%lx != bsize 0x%lx",
                           static_cast<unsigned long long>(at + length - left),
                           static_cast<unsigned long>(got), static_cast<unsigned long>(want));
            }
            if (got == 0) {
                fileEnded = true;
                break;
            }
            size_t put = 0;
            r = to->Write(&put, workBuf, got, out);
            if (r == api::kOk && put != got)
                r = api::kErrWrite;
            if (r != api::kOk)
                break;
            if (msg != nullptr)
                msg->StepIt(got);
            if (IsBreak())
                r = api::kErrCancelled;
            left -= got;
        }
        at += length;
    }
    // The copy keeps the target's own modification time.
    if (out != nullptr && writeTime != 0) {
        const Result t = to->SetTimes(kUtf16, dstPath, nullptr, nullptr, &writeTime);
        if (r == api::kOk)
            r = t;
    }
    if (out != nullptr) {
        const Result c = to->Close(out);
        if (r == api::kOk)
            r = c;
    }
    if (in != nullptr)
        from->Close(in);
    return r == api::kOk ? r : COPY_ERROR(r);
}

Result UFileTree::CopyCdpData(uint64_t fileCount, NameNode** sources, uint64_t context,
                              CdpRangeFn range) {
    if (log != nullptr)
        log->Trace(8, 4, "CopyCdpData %ld", static_cast<long>(fileCount));
    if (dstTree == nullptr || range == nullptr || (fileCount != 0 && sources == nullptr))
        return COPY_ERROR(api::kErrInvalid);
    if (GrowWorkBuf(kCdpBufferBytes) != api::kOk)
        return COPY_ERROR(api::kErrNoMemory);
    uint64_t total = 0;
    for (uint64_t i = 0; i < fileCount; ++i) {
        if (sources[i] == nullptr)
            continue;
        uint64_t at = 0, length = 0;
        Result ignored = api::kOk;
        while (NextRange(range, context, i, at, &at, &length, &ignored)) {
            total += length;
            at += length;
        }
    }
    if (msg != nullptr)
        msg->NewProgress(0x108, total, "%s", "Copy changed blocks...");
    if (Result r = dstTree->_OpenVozd(); r != api::kOk)
        return COPY_ERROR(r);
    if (vozd == nullptr) {
        if (Result r = _OpenVozd(); r != api::kOk)
            return COPY_ERROR(r);
    }
    if (vozd == nullptr || dstTree->vozd == nullptr)
        return COPY_ERROR(api::kErrNotMounted);
    for (uint64_t i = 0; i < fileCount; ++i) {
        if (sources[i] == nullptr)
            continue;
        if (Result r = CopyCdpFile(i, sources[i], context, range); r != api::kOk)
            return r;
    }
    return api::kOk;
}

}  // namespace ite
