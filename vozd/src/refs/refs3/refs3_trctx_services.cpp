// The ReFS 3.x transaction context's smaller services: quick indexes,
// director swaps, active cursors, the reserve allocation map, lookup caches,
// deferred frees and the delete-queue record.
#include <new>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_bindable.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

const char kSource[] = "fsrefs";

// A director's child reference: a 32-byte tuple, then a blob whose u32
// length at offset 36 follows its 8-byte header.
constexpr uint32_t kDirectorHead = 40;
constexpr uint32_t kDirectorLengthOffset = 36;

// The director data of an entry and its length; false when it does not lie
// inside the entry.
bool DirectorData(SmsIndexEntry* e, uint8_t** data, uint32_t* length) {
    // The checks go from the fixed header inwards, each making the next read possible: the data
    // offset and length are used only once the stored length covers the fixed part, and the blob
    // length only once 40 bytes are known to be there.
    const bool compact = e->IsCompact();
    const uint32_t stored = e->StoredLength();
    if (stored < SmsIndexEntry::kFixedSize) {
        return false;
    }
    const uint32_t offset = compact ? 0u : e->DataOffset;
    // A compact entry is director data from its first byte, so the whole stored length is its
    // room.
    const uint64_t room = compact ? uint64_t{stored} : uint64_t{e->DataLength};
    // The sum is taken in 64 bits, so a large offset plus a large length cannot wrap around and
    // pass as small.
    if (uint64_t{offset} + room > stored || room < kDirectorHead) {
        return false;
    }
    uint8_t* d = e->Base() + offset;
    uint32_t blob = 0;
    std::memcpy(&blob, d + kDirectorLengthOffset, sizeof(blob));
    // A blob length of 60 gives 100 bytes in all: a room of 100 or more accepts it, a room of 96
    // does not. After this check the total also fits the 32-bit result.
    const uint64_t n = uint64_t{kDirectorHead} + blob;
    if (n > room) {
        return false;
    }
    *data = d;
    *length = uint32_t(n);
    return true;
}

}  // namespace

void CmsTrCtx::StoreQuickIndex(CmsCompositeBase* owner, const SmsQuickIndex* quick) {
    if (quick == nullptr || quick->Node == nullptr) {
        return;
    }
    // The owner's own slot is sought before an empty one. A single pass could take an empty slot
    // ahead of the owner's and leave two entries for one composite, of which FindQuickIndex would
    // return the first.
    int slot = -1;
    for (uint32_t i = 0; i < kRefs3QuickIndexSlots && slot < 0; ++i) {
        if (QuickIndexOwners[i] == owner) {
            slot = int(i);
        }
    }
    for (uint32_t i = 0; i < kRefs3QuickIndexSlots && slot < 0; ++i) {
        if (QuickIndexOwners[i] == nullptr) {
            slot = int(i);
        }
    }
    if (slot < 0) {
        // No other composite's entry is evicted; the new quick index is simply not cached.
        return;
    }
    QuickIndexes[slot] = *quick;
    QuickIndexOwners[slot] = owner;
}

const SmsQuickIndex* CmsTrCtx::FindQuickIndex(const CmsCompositeBase* owner) const {
    for (uint32_t i = 0; i < kRefs3QuickIndexSlots; ++i) {
        // Empty slots have a null owner, so without the null test a null owner would match one of
        // them.
        if (owner != nullptr && QuickIndexOwners[i] == owner) {
            return &QuickIndexes[i];
        }
    }
    return nullptr;
}

// The bytes trade places where they lie and no entry length is adjusted, hence the demand for
// equal lengths. The scratch area adds a limit of its own: 128 bytes in all, which is a blob of at
// most 88 behind the 40-byte head. Both entries are checked before the first byte moves.
Result CmsTrCtx::SwapDirectorData(SmsIndexEntry* a, SmsIndexEntry* b) {
    uint8_t* da = nullptr;
    uint8_t* db = nullptr;
    uint32_t la = 0;
    uint32_t lb = 0;
    if (a == nullptr || b == nullptr || !DirectorData(a, &da, &la) || !DirectorData(b, &db, &lb) ||
        la != lb || la > kRefs3ScratchSwapBytes) {
        return REFS_ERROR(m_log, api::kNtCorruptTable, kSource);
    }
    std::memcpy(m_scratch.Swap, da, la);
    // Passing the same entry twice makes source and destination equal, which memmove permits; the
    // entry then ends unchanged.
    std::memmove(da, db, la);
    std::memcpy(db, m_scratch.Swap, la);
    return api::kOk;
}

void CmsTrCtx::CleanActiveCursor(CmsTable* table, CmsTableCursor* keep) {
    SmsCursorLink* link = ActiveCursors.Next;
    while (link != &ActiveCursors) {
        // Read before the cleaning, which can take this link off the list and with it the way to
        // the next one.
        SmsCursorLink* next = link->Next;
        CmsTableCursor* cursor = link->Owner;
        if (cursor != nullptr && cursor != keep) {
            if (cursor->Table == nullptr) {
                // With no table there is nothing to clean through or to compare with the filter,
                // so the cursor leaves the list whichever table was asked for.
                link->Unlink();
            } else if (table == nullptr || cursor->Table == table ||
                       cursor->Table->IsDescendantOf(table)) {
                CmsTable* owner =
                    cursor->EnumeratedTable != nullptr ? cursor->EnumeratedTable : cursor->Table;
                owner->EnumerateWithCursorClean(this, cursor);
                // A table that does not unlist the cursor does not leave it
                // on a list it no longer tracks.
                if (link->Listed()) {
                    link->Unlink();
                }
            }
        }
        link = next;
    }
}

void CmsTrCtx::ListActiveCursor(CmsTableCursor* cursor) {
    if (cursor == nullptr) {
        return;
    }
    if (cursor->ListNode.Listed()) {
        // A cursor listed already is moved, not linked a second time, which would break the list's
        // links.
        cursor->ListNode.Unlink();
    }
    cursor->ListNode.Owner = cursor;
    cursor->ListNode.InsertAfter(&ActiveCursors);
    cursor->Transaction = this;
}

void CmsTrCtx::ReleaseBoundTreesWithoutUnbinding(SmsBindable*) {
    // The context records bound trees only in its tree sets; nothing else
    // to let go.
}

Result CmsTrCtx::ProcessDeleteQueue(SmsCheckpointContext*, SmsBindable*, uint32_t, bool) {
    return api::kOk;
}

Result CmsTrCtx::AllocateReserveAllocationMap() {
    // Repeated calls keep the existing map and its contents.
    if (ReserveAllocationMap != nullptr) {
        return api::kOk;
    }
    void* memory = m_mm->Malloc(sizeof(CmsRangeMap));
    if (memory == nullptr) {
        return REFS_ERROR(m_log, api::kErrNoMemory, kSource);
    }
    ReserveAllocationMap = ::new (memory) CmsRangeMap(m_mm);
    return api::kOk;
}

void CmsTrCtx::ReleaseReserveAllocationMap() {
    if (ReserveAllocationMap == nullptr) {
        return;
    }
    CmsRangeMap* map = ReserveAllocationMap;
    // The member is cleared first, so the context no longer points at the map while it is torn
    // down.
    ReserveAllocationMap = nullptr;
    map->DeleteAll();
    map->~CmsRangeMap();
    m_mm->Free(map);
}

void CmsTrCtx::TeardownTransactionLookupCache(CmsStream* stream, bool remove) {
    // The clamp keeps the index inside the array whatever the count says.
    const uint32_t count =
        LookupCacheCount < kRefs3LookupCacheSlots ? LookupCacheCount : kRefs3LookupCacheSlots;
    for (uint32_t i = 0; i < count; ++i) {
        if (LookupCache[i].Stream != stream) {
            continue;
        }
        if (CmsRangeMap* map = LookupCache[i].Map) {
            // Without remove, the emptied map stays cached for the stream and can be filled again.
            map->DeleteAll();
            if (remove) {
                map->~CmsRangeMap();
                m_mm->Free(map);
            }
        }
        if (remove) {
            // The last pair fills the gap, so the used slots stay contiguous: removing slot 0 of 2
            // moves slot 1 down, clears slot 1 and leaves a count of 1. Removing the last pair
            // copies it onto itself before it is cleared.
            LookupCache[i] = LookupCache[count - 1];
            LookupCache[count - 1] = SmsLookupCacheEntry{};
            LookupCacheCount = count - 1;
        }
        return;
    }
}

// The link to the previously queued block is written over the block's first bytes, so its contents
// are lost from this call on. A block may be queued only once, since a second time would overwrite
// its link.
void CmsTrCtx::FreeAtReuse(void* block) {
    if (block == nullptr) {
        return;
    }
    *static_cast<void**>(block) = m_freedBlocks;
    m_freedBlocks = block;
}

void CmsTrCtx::FreeDeferredBlocks() {
    while (m_freedBlocks != nullptr) {
        void* block = m_freedBlocks;
        // The link lives inside the block, so it has to be read before the block is freed.
        m_freedBlocks = *static_cast<void**>(block);
        m_mm->Free(block);
    }
}

Result Refs3AbortDeleteQueueUndo(CmsTrCtx* ctx, SmsUndoRecord* record) {
    if (record->DataLength < sizeof(SmsDeleteQueueUndo) || record->Data == nullptr) {
        return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
    }
    SmsDeleteQueueUndo payload;
    std::memcpy(&payload, record->Data, sizeof(payload));
    if (payload.Queue == nullptr) {
        return api::kOk;
    }
    // The aborted transaction still references these clusters: they leave
    // the queue instead of being freed at the checkpoint.
    const RANGE range{payload.RangeStart, payload.RangeLength};
    // The count below is lowered only after the range has left the queue; a failed removal leaves
    // it as it was.
    if (payload.Queue->RemoveRange(range) == nullptr) {
        return REFS_ERROR(ctx->Log(), api::kNtNotFound, kSource);
    }
    // The count stops at 0 instead of wrapping: 10 queued less a range of 4 leaves 6, while 3 less
    // 4 leaves 0.
    if (payload.QueuedCount != nullptr) {
        *payload.QueuedCount =
            *payload.QueuedCount > range.Length ? *payload.QueuedCount - range.Length : 0;
    }
    return api::kOk;
}

}  // namespace VOZD
