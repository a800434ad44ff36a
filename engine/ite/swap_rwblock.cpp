/*
 * Keeps an old volume readable while it is overwritten in place, and presents the free clusters of
 * a new file system as one linear device. CSwapRWBlock copies source runs one behind the other
 * onto a swap device, and its reads lay those copies over what the volume holds now. New runs wait
 * in a pending list until Settle has flushed the swap device and told the record; only then may
 * their source be overwritten. CFreeRWBlock takes more clusters when a write passes its end. Both
 * translate through a runMap and append at a counter, used or mapped, that only grows.
 */
#include "ite/swap_rwblock.h"

#include <algorithm>
#include <cstring>

#include "ite/inplace_record.h"
#include "ite/ite_frame.h"
#include "ite/ufile_tree.h"

namespace ite {

namespace {

constexpr const char* kUnit = "core/swaprw";
// A swap reads at most this much of the source at once.
constexpr uint64_t kSwapChunkBytes = 0x400000;
// New runs held before they are flushed and told to the record.
constexpr uint64_t kPendingRuns = 4096;

using Mapper = api::CRunMapperT<unsigned long long>;

}  // namespace

// --- The swap device ---------------------------------------------------------

CSwapRWBlock::CSwapRWBlock(api::IDeviceRWBlock* dev, api::IMemoryManager* mm, api::ILog* l,
                           api::IDeviceRWBlock* swap)
    : api::CRWBlockA(dev),
      device(dev),
      log(l),
      memoryManager(mm),
      swapDevice(swap),
      sectorSize(dev != nullptr ? dev->GetSectorSize() : 512),
      runMap(mm, Mapper::kNoLimit) {
    // A device that reports no sector size is treated as having 512-byte sectors, so the divisions
    // by sectorSize below cannot hit zero.
    if (sectorSize == 0)
        sectorSize = 512;
}

// The swap data reach the swap device's medium before the record hears of
// them, and the record before anyone overwrites their source.
Result CSwapRWBlock::Settle() {
    if (m_pendingCount == 0 || swapDevice == nullptr)
        return api::kOk;
    // A swap device that knows no flush counts as flushed; any other failure leaves the pending
    // list whole for a later try.
    if (Result r = swapDevice->Flush(0); r != api::kOk && r != api::kErrNotSupported)
        return r;
    // The told runs are moved out of the list after each successful call, so after a failure it
    // holds exactly the runs the record has not confirmed, and the next Settle goes on from there.
    while (m_record != nullptr && m_pendingCount != 0) {
        const uint32_t n = uint32_t(std::min<uint64_t>(m_pendingCount, 0x10000));
        if (Result r = m_record->NoteSwappedRuns(m_pending, n); r != api::kOk)
            return r;
        std::memmove(m_pending, m_pending + n * 3,
                     size_t((m_pendingCount - n) * 3 * sizeof(uint64_t)));
        m_pendingCount -= n;
    }
    // Without a record the loop is skipped and the runs are simply dropped here, or the list would
    // stay full.
    m_pendingCount = 0;
    return api::kOk;
}

CSwapRWBlock::~CSwapRWBlock() {
    // Only the list's memory is released. Runs still pending, as can happen with holdNotes set,
    // are not told to the record, so Settle has to be called before the object goes.
    if (memoryManager != nullptr)
        memoryManager->Free(m_pending);
    if (log != nullptr)
        log->Trace(8, 4, "~CSwapRWBlock used=0x%llx", static_cast<unsigned long long>(used));
}

// Goes from run to run, so a range may be covered by several of them: with runs 10 to 13 and 14 to
// 33, the range 10 to 19 moves pos to 14, then to 34, and is kept. A gap or a hole ends it with
// false; an empty range gives true.
bool CSwapRWBlock::IsSwapped(uint64_t sector, uint64_t count) const {
    for (uint64_t pos = sector, end = sector + count; pos < end;) {
        unsigned long long phys = 0, length = 0;
        if (!runMap.LookupEntry(pos, &phys, &length) || phys == Mapper::kHole || length == 0)
            return false;
        pos += length;
    }
    return true;
}

Result CSwapRWBlock::AddRun(uint64_t sourceSector, uint64_t swapSector, uint64_t count) {
    if (count == 0)
        return api::kOk;
    if (!runMap.AddEntry(sourceSector, swapSector, count))
        return ReportError(log, api::kErrNoMemory, kUnit, __LINE__);
    // The highest end counts, so runs may be put back in any order: swap sectors 100 to 149
    // followed by 0 to 99 leave used at 150, and new copies land behind both. The run is not added
    // to the pending list.
    used = std::max(used, swapSector + count);
    return api::kOk;
}

// With no swap device this succeeds without keeping anything. sector is taken by reference but
// stays unchanged. After a failure, runs already copied remain in the map and are not copied again
// on a retry.
Result CSwapRWBlock::SwapBlocks(uint64_t& sector, uint64_t count) {
    if (swapDevice == nullptr || count == 0)
        return api::kOk;
    if (device == nullptr || memoryManager == nullptr)
        return ReportError(log, api::kErrInvalid, kUnit, __LINE__);
    const uint64_t ss = sectorSize;
    // With 512-byte sectors this is 8192 sectors; the lower bound of 1 keeps the loop moving if a
    // sector is larger than the chunk.
    const uint64_t chunk = std::max<uint64_t>(1, kSwapChunkBytes / ss);
    uint8_t* buffer = nullptr;
    uint64_t bufferSectors = 0;
    // With holdNotes set the caller must call Settle itself before it overwrites any of these
    // sectors.
    auto settle = [&]() -> Result { return holdNotes ? api::kOk : Settle(); };
    const uint64_t swapSectors =
        limit != 0 ? limit : swapDevice->GetNumberOfBytes() / std::max<uint64_t>(ss, 1);
    Result result = api::kOk;
    for (uint64_t base = sector, end = sector + count; base < end && result == api::kOk;) {
        const uint64_t pieceEnd = std::min(end, base + chunk);
        bool read = false;
        for (uint64_t pos = base; pos < pieceEnd && result == api::kOk;) {
            unsigned long long virt = 0, phys = 0, length = 0;
            uint64_t part = pieceEnd - pos;
            if (runMap.IsMapped(pos, pieceEnd - 1, &virt, &phys, &length)) {
                // Sectors already kept are skipped, because the volume may hold new data there by
                // now and the first copy is the one that counts. If the run starts later, only the
                // part before it is copied: from pos 100 with a run at 150, part is 50.
                if (virt <= pos) {
                    pos += std::min<uint64_t>(length, pieceEnd - pos);
                    continue;
                }
                part = virt - pos;
            }
            // The read waits for the first sector that needs copying, so a piece that is kept
            // entirely costs no read. Buffer positions are counted from base, not from where the
            // read began.
            if (!read) {
                // The rest of the piece in one read.
                if (bufferSectors < pieceEnd - base) {
                    // Only the last piece can be shorter than the others, so the first allocation
                    // serves the whole call.
                    memoryManager->Free(buffer);
                    bufferSectors = pieceEnd - base;
                    buffer = static_cast<uint8_t*>(memoryManager->Malloc(bufferSectors * ss, 1u));
                    if (buffer == nullptr) {
                        result = ReportError(log, api::kErrNoMemory, kUnit, __LINE__);
                        break;
                    }
                }
                result = device->ReadBytes(pos * ss, buffer + (pos - base) * ss,
                                           size_t((pieceEnd - pos) * ss), 0);
                if (result != api::kOk)
                    break;
                read = true;
            }
            // used is compared first so that the subtraction cannot wrap, as runs put back by
            // AddRun may lie past the limit. With a limit of 1000 and used at 990, a part of 20 is
            // refused because only 10 sectors are left.
            if (used > swapSectors || part > swapSectors - used) {
                result = ReportError(log, api::kErrNoRoom, kUnit, __LINE__);
                break;
            }
            // A full list is settled even with holdNotes set, which bounds it at 4096 runs.
            if (m_pendingCount == kPendingRuns && (result = Settle()) != api::kOk)
                break;
            // The list doubles from 64 entries of three numbers each. Room is made before the
            // write, so noting the run cannot fail once its data are stored.
            if (m_pendingCount == m_pendingCapacity) {
                const uint64_t capacity = std::max<uint64_t>(64, m_pendingCapacity * 2);
                auto* grown = static_cast<uint64_t*>(
                    memoryManager->Malloc(size_t(capacity * 3 * sizeof(uint64_t)), 1u));
                if (grown == nullptr) {
                    result = ReportError(log, api::kErrNoMemory, kUnit, __LINE__);
                    break;
                }
                if (m_pending != nullptr)
                    std::memcpy(grown, m_pending, size_t(m_pendingCount * 3 * sizeof(uint64_t)));
                memoryManager->Free(m_pending);
                m_pending = grown;
                m_pendingCapacity = capacity;
            }
            result =
                swapDevice->WriteBytes(used * ss, buffer + (pos - base) * ss, size_t(part * ss), 0);
            if (result != api::kOk)
                break;
            // The map learns of the run only after its data are written, so reads are never
            // redirected to a copy that failed. used moves on last, and a failed run's swap
            // sectors are taken again.
            if (!runMap.AddEntry(pos, used, part)) {
                result = ReportError(log, api::kErrNoMemory, kUnit, __LINE__);
                break;
            }
            m_pending[m_pendingCount * 3] = pos;
            m_pending[m_pendingCount * 3 + 1] = used;
            m_pending[m_pendingCount * 3 + 2] = part;
            ++m_pendingCount;
            used += part;
            pos += part;
        }
        if (result == api::kOk)
            result = settle();
        base = pieceEnd;
    }
    memoryManager->Free(buffer);
    return result;
}

Result CSwapRWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                               uint32_t flags) {
    if ((flags & api::kRwPrefetch) != 0)
        return api::kOk;
    if (device == nullptr || buffer == nullptr)
        return api::kErrInvalid;
    // The volume is read in full first and the kept runs are laid over it, so sectors without a
    // copy need no separate handling.
    if (Result r = device->ReadBytes(offset, buffer, length, flags); r != api::kOk)
        return r;
    if (length == 0 || runMap.Count() == 0)
        return api::kOk;
    const uint64_t ss = sectorSize;
    const uint64_t end = offset + length;
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t s = offset / ss, last = (end - 1) / ss; s <= last;) {
        unsigned long long virt = 0, phys = 0, runLength = 0;
        if (!runMap.IsMapped(s, last, &virt, &phys, &runLength))
            break;
        if (phys != Mapper::kHole) {
            // The ends are clipped to the request, which need not start on a sector. For 1000
            // bytes at offset 1000 and 512-byte sectors, a one-sector run at sector 2 kept at swap
            // sector 40 fills bytes 1024 to 1535: 512 bytes are read at 20480 into out + 24.
            const uint64_t from = std::max<uint64_t>(virt * ss, offset);
            const uint64_t to = std::min<uint64_t>((virt + runLength) * ss, end);
            if (swapDevice == nullptr)
                return api::kErrInvalid;
            if (Result r = swapDevice->ReadBytes(phys * ss + (from - virt * ss),
                                                 out + (from - offset), size_t(to - from), 0);
                r != api::kOk)
                return r;
        }
        s = virt + runLength;
    }
    return api::kOk;
}

Result CSwapRWBlock::WriteBytes(const uint64_t&, const void*, size_t, uint32_t) {
    return api::kErrNotSupported;
}

// --- The free-cluster device -------------------------------------------------

CFreeRWBlock::CFreeRWBlock(api::IDeviceRWBlock* dev, api::IMemoryManager* mm, uint64_t start,
                           uint64_t bytes, CIteBitmap* bmp, api::ILog* l)
    : api::CRWBlockA(dev),
      device(dev),
      log(l),
      memoryManager(mm),
      areaStart(start),
      sectorSize(dev != nullptr ? dev->GetSectorSize() : 512),
      clusterBytes(bytes),
      sectorsPerCluster(0),
      bitmap(bmp),
      runMap(mm, Mapper::kNoLimit) {
    if (sectorSize == 0)
        sectorSize = 512;
    sectorsPerCluster = clusterBytes / sectorSize;
    // Has to be set before NextFree is called, which searches no further than bitmapSize.
    bitmapSize = bitmap != nullptr ? bitmap->Bits() : 0;
    nextCluster = NextFree(0);
}

CFreeRWBlock::~CFreeRWBlock() {
    if (log != nullptr)
        log->Trace(8, 4, "~CFreeRWBlock used=0x%llx", static_cast<unsigned long long>(mapped));
}

// A used range that starts at from is jumped over, and one that starts later means from is free.
// With clusters 0 to 9 used, a search from 0 moves to 10 and returns it. The free tail is
// recognised only because at lies beyond from there too.
uint64_t CFreeRWBlock::NextFree(uint64_t from) const {
    if (bitmap == nullptr)
        return bitmapSize;
    while (from < bitmapSize) {
        uint64_t at = 0;
        const uint64_t n = bitmap->FindUsedRange(from, &at);
        if (at > from)
            return from;
        if (n == 0)
            return bitmapSize;
        from = at + n;
    }
    return bitmapSize;
}

Result CFreeRWBlock::AddMapped(uint64_t deviceSector, uint64_t count) {
    if (count == 0)
        return api::kOk;
    if (!runMap.AddEntry(mapped, deviceSector, count))
        return ReportError(log, api::kErrNoMemory, kUnit, __LINE__);
    mapped += count;
    if (sectorsPerCluster != 0)
        nextCluster =
            std::max(nextCluster,
                     NextFree((deviceSector + count + sectorsPerCluster - 1) / sectorsPerCluster));
    return api::kOk;
}

Result CFreeRWBlock::ReadWriteMappedBytes(uint64_t offset, void* buffer, size_t length,
                                          uint32_t flags, bool write) {
    const uint64_t ss = sectorSize;
    if (device == nullptr || buffer == nullptr || sectorsPerCluster == 0 || offset % ss != 0 ||
        length % ss != 0)
        return ReportError(log, api::kErrInvalid, kUnit, __LINE__);
    if (length == 0)
        return api::kOk;
    const uint64_t first = offset / ss;
    const uint64_t end = first + length / ss;
    // Reading past the mapped sectors is an error, while writing past them takes new clusters,
    // including those for any gap before offset.
    if (end > mapped) {
        if (!write)
            return ReportError(log, api::kErrInvalid, kUnit, __LINE__);
        // Whole clusters are taken: with 16 sectors mapped, 8 per cluster and a write ending at
        // 21, one cluster is needed and mapped becomes 24.
        uint64_t need = (end - mapped + sectorsPerCluster - 1) / sectorsPerCluster;
        while (need != 0) {
            const uint64_t c = NextFree(nextCluster);
            if (c >= bitmapSize)
                return ReportError(log, api::kErrNoRoom, kUnit, __LINE__);
            uint64_t at = 0;
            bitmap->FindUsedRange(c, &at);
            // Takes as much of this free stretch as is needed in one run. If clusters run out
            // later, the runs added so far stay mapped.
            const uint64_t n = std::min(std::min(at, bitmapSize) - c, need);
            if (!runMap.AddEntry(mapped, c * sectorsPerCluster, n * sectorsPerCluster))
                return ReportError(log, api::kErrNoMemory, kUnit, __LINE__);
            mapped += n * sectorsPerCluster;
            // The bitmap is not marked, so this forward-only position is what keeps a cluster from
            // being handed out twice.
            nextCluster = c + n;
            need -= n;
        }
    }
    auto* p = static_cast<uint8_t*>(buffer);
    for (uint64_t s = first; s < end;) {
        unsigned long long phys = 0, runLength = 0;
        if (!runMap.LookupEntry(s, &phys, &runLength) || phys == Mapper::kHole || runLength == 0)
            return ReportError(log, api::kErrInvalid, kUnit, __LINE__);
        const uint64_t n = std::min<uint64_t>(runLength, end - s);
        // The map holds sectors relative to the area, so areaStart is added only here, at the
        // access.
        const uint64_t at = (areaStart + phys) * ss;
        const size_t bytes = size_t(n * ss);
        Result r = write ? device->WriteBytes(at, p, bytes, flags)
                         : device->ReadBytes(at, p, bytes, flags);
        if (r != api::kOk)
            return r;
        p += bytes;
        s += n;
    }
    return api::kOk;
}

Result CFreeRWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                               uint32_t flags) {
    if ((flags & api::kRwPrefetch) != 0)
        return api::kOk;
    return ReadWriteMappedBytes(offset, buffer, length, flags, false);
}

Result CFreeRWBlock::WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                                uint32_t flags) {
    // The cast is sound because the shared routine only reads from the buffer when write is true.
    return ReadWriteMappedBytes(offset, const_cast<void*>(buffer), length, flags, true);
}

}  // namespace ite
