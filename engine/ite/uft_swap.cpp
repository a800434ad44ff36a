// The swap machinery of an in-place restructuring: what the old data need
// in swap space, the marking of the clusters that must not be taken, and
// the swap-out of the old data under a range about to be written.
#include <algorithm>

#include "ite/inplace_record.h"
#include "ite/ite_frame.h"
#include "ite/swap_rwblock.h"
#include "ite/ufile_tree.h"
#include "itedev/save_blist.h"

namespace ite {

namespace {

constexpr const char* kUnit = "core/uftswap";
constexpr uint64_t kMiB = 0x100000;

uint64_t CeilDiv(uint64_t a, uint64_t b) {
    return b != 0 ? (a + b - 1) / b : 0;
}

}  // namespace

#define SWAP_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

// Target sectors [s, s + n) onto the source clusters [first, end) under them.
bool UFileTree::MapWindow(uint64_t s, uint64_t n, uint64_t* first, uint64_t* end) const {
    if (n == 0 || sectorsPerCluster == 0)
        return false;
    const uint64_t base = uint64_t(reservedSectors) + uint64_t(std::max<int64_t>(shift, 0));
    const uint64_t sp = s + uint64_t(-std::min<int64_t>(shift, 0));
    if (sp + n <= base)
        return false;
    *first = (std::max(sp, base) - base) / sectorsPerCluster;
    if (*first > totalClusters)
        return false;
    *end = std::min(CeilDiv(sp + n - base, sectorsPerCluster), totalClusters);
    return *end > *first;
}

Result UFileTree::MarkBitmap(CIteBitmap* map, uint64_t first, uint64_t end) {
    if (map == nullptr)
        return api::kErrInvalid;
    end = std::min(end, map->Bits());
    // Only the free stretches change (and are told to the change callback).
    for (uint64_t pos = first; pos < end;) {
        uint64_t at = 0;
        const uint64_t n = map->FindUsedRange(pos, &at);
        if (at > pos) {
            const uint64_t stop = std::min(at, end);
            if (Result r = map->IncludeRange(pos, stop - pos); r != api::kOk)
                return r;
            pos = stop;
            continue;
        }
        if (n == 0)
            break;
        pos = at + n;
    }
    return api::kOk;
}

Result UFileTree::SwapBuff(uint64_t sector, uint64_t count, bool countOnly) {
    uint64_t first = 0, end = 0;
    if (!MapWindow(sector, count, &first, &end))
        return api::kOk;
    for (uint64_t pos = first; pos < end;) {
        uint64_t at = 0;
        uint64_t n = bitmap.FindUsedRange(pos, &at);
        if (n == 0 || at >= end)
            break;
        n = std::min(n, end - at);
        if (countOnly) {
            swapClusters += n;
        } else if (swapBlock == nullptr) {
            // Old data to keep and nowhere to keep them.
            return SWAP_ERROR(api::kErrInvalid);
        } else {
            uint64_t s = at * sectorsPerCluster + reservedSectors;
            if (Result r = swapBlock->SwapBlocks(s, n * sectorsPerCluster); r != api::kOk)
                return SWAP_ERROR(r);
        }
        pos = at + n;
    }
    return api::kOk;
}

Result UFileTree::MarkBuff(uint64_t sector, uint64_t count) {
    if (markBitmap == nullptr)
        return SWAP_ERROR(api::kErrInvalid);
    uint64_t first = 0, end = 0;
    if (!MapWindow(sector, count, &first, &end))
        return api::kOk;
    return MarkBitmap(markBitmap, first, end);
}

// The saved-block list counts in blocks of its view; the window in sectors.
uint64_t UFileTree::SavedBlockSector(uint64_t block) const {
    const uint64_t bs = savedBlockSize != 0 ? savedBlockSize : sectorSize;
    return sectorSize != 0 ? block * bs / sectorSize : block;
}

uint64_t UFileTree::SavedBlockSectors(uint64_t first, uint64_t count) const {
    return SavedBlockSector(first + count) - SavedBlockSector(first);
}

Result UFileTree::s_EnumBuff(uint64_t block, uint32_t count, void* tree) {
    if (tree == nullptr)
        return api::kErrInvalid;
    auto* t = static_cast<UFileTree*>(tree);
    return t->SwapBuff(t->SavedBlockSector(block), t->SavedBlockSectors(block, count), false);
}

Result UFileTree::s_EnumBuffCalc(uint64_t block, uint32_t count, void* tree) {
    if (tree == nullptr)
        return api::kErrInvalid;
    auto* t = static_cast<UFileTree*>(tree);
    return t->SwapBuff(t->SavedBlockSector(block), t->SavedBlockSectors(block, count), true);
}

Result UFileTree::s_EnumBuffBmp(uint64_t block, uint32_t count, void* tree) {
    if (tree == nullptr)
        return api::kErrInvalid;
    auto* t = static_cast<UFileTree*>(tree);
    return t->MarkBuff(t->SavedBlockSector(block), t->SavedBlockSectors(block, count));
}

// The copy list's target ranges come in target sectors (not blocks).
Result UFileTree::s_ListCalc(uint64_t sector, uint32_t count, void* tree) {
    if (tree == nullptr)
        return api::kErrInvalid;
    return static_cast<UFileTree*>(tree)->SwapBuff(sector, count, true);
}

Result UFileTree::MarkBitmapUsedSpace(CIteBitmap* data, CIteBitmap* other, bool markSourceRuns,
                                      bool markTargetUse) {
    if (data != nullptr) {
        Result r = ForEachObject([&](NameNode* node) -> Result {
            if (node->fileName == nullptr || node->linkId == 0 || node->info->IsDir())
                return api::kOk;
            return ForEachAllocatedRun(node->info->firstAttr, false,
                                       [&](uint32_t lcn, uint32_t length) {
                                           return MarkBitmap(data, lcn, uint64_t(lcn) + length);
                                       });
        });
        if (r != api::kOk)
            return SWAP_ERROR(r);
    }
    if (markSourceRuns && other != nullptr) {
        if (log != nullptr)
            log->Trace(16, 4, "DstFree space clst=0x%lx SrcData clst=0x%lx",
                       static_cast<unsigned long>(other->Free()),
                       static_cast<unsigned long>(data != nullptr ? data->Used() : 0));
        const uint64_t ss = sectorSize != 0 ? sectorSize : 512;
        const uint64_t dspc = dstSectorsPerCluster != 0
                                  ? dstSectorsPerCluster
                                  : (dstClusterSize != 0 ? dstClusterSize / ss : 0);
        for (SCopyChain* c = copyList.First(); c != nullptr && dspc != 0; c = copyList.Next(c)) {
            if (c->scls == kNoCluster)
                continue;
            const int64_t start = int64_t(uint64_t(c->scls) * sectorsPerCluster + reservedSectors) +
                                  shift + int64_t(uint64_t(c->soff) * 512 / ss);
            const int64_t end = start + int64_t(uint64_t(c->len >> 1) * 512 / ss);
            if (end <= int64_t(dstReserved))
                continue;
            const uint64_t from =
                (uint64_t(std::max<int64_t>(start, dstReserved)) - dstReserved) / dspc;
            const uint64_t to = CeilDiv(uint64_t(end) - dstReserved, dspc);
            if (Result r = MarkBitmap(other, from, std::min(to, other->Bits())); r != api::kOk)
                return SWAP_ERROR(r);
        }
        if (log != nullptr)
            log->Trace(8, 4, "DstFree space clst=0x%lx SrcData clst=0x%lx",
                       static_cast<unsigned long>(other->Free()),
                       static_cast<unsigned long>(data != nullptr ? data->Used() : 0));
    }
    if (markTargetUse && other != nullptr && sectorsPerCluster != 0) {
        if (log != nullptr)
            log->Trace(8, 4, "SrcFree space clst=0x%lx SrcData clst=0x%lx",
                       static_cast<unsigned long>(other->Free()),
                       static_cast<unsigned long>(data != nullptr ? data->Used() : 0));
        const int64_t res = reservedSectors;
        const int64_t spc = int64_t(sectorsPerCluster);
        auto markSource = [&](int64_t s, int64_t e) -> Result {
            // Source sectors [s, e) onto the source clusters covering them.
            if (e <= res)
                return api::kOk;
            const uint64_t from = uint64_t(std::max(s, res) - res) / uint64_t(spc);
            const uint64_t to = CeilDiv(uint64_t(e - res), uint64_t(spc));
            return MarkBitmap(other, from, std::min(to, other->Bits()));
        };
        if (dstReserved != 0 && int64_t(dstReserved) > res + shift) {
            if (Result r = markSource(std::max(res, -shift), int64_t(dstReserved) - shift);
                r != api::kOk)
                return SWAP_ERROR(r);
        }
        if (dstTree != nullptr && dstSectorsPerCluster != 0) {
            for (uint64_t pos = 0;;) {
                uint64_t at = 0;
                const uint64_t n = dstTree->FindUsedClustersRange(pos, &at);
                if (n == 0)
                    break;
                const int64_t s = int64_t(at * dstSectorsPerCluster) + int64_t(dstReserved) - shift;
                if (Result r = markSource(s, s + int64_t(n * dstSectorsPerCluster)); r != api::kOk)
                    return SWAP_ERROR(r);
                pos = at + n;
            }
        }
        if (log != nullptr)
            log->Trace(4, 4, "SrcFree space clst=0x%lx SrcData clst=0x%lx",
                       static_cast<unsigned long>(other->Free()),
                       static_cast<unsigned long>(data != nullptr ? data->Used() : 0));
    }
    return api::kOk;
}

Result UFileTree::CheckSwapSpace(api::IDeviceRWBlock* tmp, CIteBitmap* targetBitmap,
                                 uint64_t targetClusterBytes, SaveBList* saved, SCopyList* second,
                                 bool* useTmp) {
    uint64_t tmpBytes = 0;
    if (tmp != nullptr) {
        uint64_t avail = 0;
        size_t got = 0;
        if (tmp->IoControl(2, nullptr, 0, &avail, sizeof avail, &got) == api::kOk &&
            got == sizeof avail)
            tmpBytes = avail;
        else
            tmpBytes = tmp->GetNumberOfBytes();
    }
    const uint64_t bmpBytes =
        targetBitmap != nullptr ? targetClusterBytes * targetBitmap->Free() : 0;
    swapClusters = 0;
    if (saved != nullptr) {
        if (Result r = saved->EnumBuffers(&UFileTree::s_EnumBuffCalc, this); r != api::kOk)
            return SWAP_ERROR(r);
    }
    const uint64_t ss = sectorSize != 0 ? sectorSize : 512;
    auto calc = [&](SCopyList* list) -> Result {
        dstClusterSize = list->dstClusterSize;
        dstReserved = list->dstReserved;
        shift = list->shift;
        return list->CalcSwapSpace(uint32_t(ss), &UFileTree::s_ListCalc, this);
    };
    if (Result r = calc(&copyList); r != api::kOk)
        return r;
    if (second != nullptr) {
        if (Result r = calc(second); r != api::kOk)
            return r;
    }
    const uint64_t need = clusterSize * swapClusters;
    if (log != nullptr)
        log->Trace(8, 4, "CheckSwapSpace need=0x%llx tmp=0x%llx bmp=0x%llx",
                   static_cast<unsigned long long>(need), static_cast<unsigned long long>(tmpBytes),
                   static_cast<unsigned long long>(bmpBytes));
    if (bmpBytes >= need || tmpBytes >= need) {
        if (useTmp != nullptr)
            *useTmp = tmpBytes >= need;
        return api::kOk;
    }
    if (msg != nullptr)
        msg->PutMessage(0,
                        "Operation can't be continued. Current amount of free space isn't "
                        "enough.\nFree up to %dMB on any volume in your system\nand start "
                        "operation once again.",
                        static_cast<int>(need / kMiB));
    return SWAP_ERROR(api::kErrNoRoom);
}

Result SCopyList::CalcSwapSpace(uint32_t sectorSize, SwapSpaceFn callback, void* context) {
    if (callback == nullptr || sectorSize == 0 || srcClusterSize < sectorSize ||
        dstClusterSize < sectorSize)
        return ReportError(log, api::kErrInvalid, kUnit, __LINE__);
    CIteBitmap claimed;
    claimed.Attach(memoryManager, log);
    const uint64_t srcClusters = srcTotalSectors / (srcClusterSize / sectorSize);
    if (Result r = claimed.Init(srcClusters, 4096, nullptr, nullptr); r != api::kOk)
        return ReportError(log, r, kUnit, __LINE__);
    for (SCopyChain* c = First(); c != nullptr; c = Next(c)) {
        const uint64_t bytes = uint64_t(c->len >> 1) * 512;
        if (c->dcls != kNoCluster) {
            const uint64_t sector = uint64_t(c->dcls) * (dstClusterSize / sectorSize) + dstReserved;
            const uint64_t count =
                (dstClusterSize + (uint64_t(c->doff) * 512 + bytes) - 1) / sectorSize;
            if (Result r =
                    callback(sector, uint32_t(std::min<uint64_t>(count, 0xFFFFFFFFu)), context);
                r != api::kOk)
                return ReportError(log, r, kUnit, __LINE__);
        }
        if (c->scls != kNoCluster) {
            const uint64_t n = CeilDiv(uint64_t(c->soff) * 512 + bytes, srcClusterSize);
            bool free = c->scls < srcClusters && n <= srcClusters - c->scls;
            for (uint64_t i = 0; free && i < n; ++i)
                free = !claimed.IsUsed(c->scls + i);
            if (free && n != 0) {
                if (Result r = claimed.IncludeRange(c->scls, n); r != api::kOk)
                    return ReportError(log, r, kUnit, __LINE__);
                c->len |= 1u;
            }
        }
    }
    return api::kOk;
}

Result UFileTree::RunInPlace(const InPlaceJob& job) {
    if (job.volume == nullptr || job.stageCount > 2)
        return SWAP_ERROR(api::kErrInvalid);
    // The record needs the temporary device; nothing is written without it.
    if (job.tmp == nullptr)
        return SWAP_ERROR(api::kErrNoRoom);
    // A file copied compressed as stored would need the library after the
    // commit, which a restart does not have.
    for (uint32_t i = 0; i < job.stageCount; ++i) {
        UFileTree* target = job.stages[i].targetTree;
        if (target == nullptr)
            continue;
        Result r = target->ForEachObject([](NameNode* node) -> Result {
            return (node->info->flags & kObjCopyCompressed) != 0 ? api::kErrNotSupported : api::kOk;
        });
        if (r != api::kOk)
            return SWAP_ERROR(r);
    }
    CInPlaceRecord record(mm, log, msg);
    Result r = record.Prepare(this, job);
    if (r == api::kOk)
        r = record.Commit();
    if (r == api::kOk)
        r = record.Run(this);
    if (r == api::kOk)
        r = record.Finish();
    // The record wrote them: nothing may write them again.
    if (r == api::kOk)
        ClearDelayedWrites();
    return r;
}

}  // namespace ite
