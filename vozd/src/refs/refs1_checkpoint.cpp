// The ReFS 1.x checkpoint, flush, shutdown and space reservations.
#include <algorithm>
#include <cstring>

#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_bptree_update.h"
#include "vozd/src/refs/refs1_checksum.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_objtable.h"
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/refs1_rangemap.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_root.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

// Stride of the root slots in a checkpoint record, and the bytes copied into each. The slots
// follow the self checksum block back to back, so slot i starts at blockOffset + 24 + 24 * i. The
// shortcut test in Checkpoint and the code that fills the slots both rely on this layout.
constexpr uint32_t kRootReferenceLength = 24;
constexpr uint32_t kSelfChecksumLength = 24;
// Log-full answers a flush retries before giving up.
constexpr uint32_t kFlushRetries = 8;

// Subtracts but stops at zero: Lower(5, 8) leaves 0. The reservation counters are unsigned, so a
// plain subtraction could wrap to a huge count and make the volume look full.
void Lower(uint64_t& value, uint64_t by) {
    value = value > by ? value - by : 0;
}

// Copies through memcpy, so the field may sit at any byte offset of a record buffer without
// alignment or aliasing trouble.
template <class T>
T Load(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

template <class T>
void Store(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof(T));
}

}  // namespace

// Raw free clusters of the large and medium allocators; the small one is not part of the sum.
// Nothing held or reserved is taken off here: ReserveForFailableOperation and QueryClusterCounts
// each do that in their own way.
uint64_t CFileSystemRefs1::FreeCount() const {
    uint64_t free = 0;
    if (m_largeAllocator != nullptr) {
        free += m_largeAllocator->Summary().FreeClusters;
    }
    if (m_mediumAllocator != nullptr) {
        free += m_mediumAllocator->Summary().FreeClusters;
    }
    return free;
}

// The tables a checkpoint writes, in the order their trees are entered.
uint32_t CFileSystemRefs1::CheckpointTables(CmsBPlusTable1** tables, uint32_t capacity) const {
    // Null tables are skipped, and a table beyond `capacity` is left out without an error, so the
    // caller's array must have room for each table the volume can hold. A table added here also
    // needs its abandon and release steps in ReleaseEngine.
    uint32_t count = 0;
    auto add = [&](CmsTable1* table) {
        if (table != nullptr && count < capacity) {
            tables[count++] = static_cast<CmsBPlusTable1*>(table);
        }
    };
    for (CmsTable1* table : m_checkpointTables) {
        add(table);
    }
    if (m_objectTable != nullptr) {
        add(m_objectTable->Table());
        add(m_objectTable->ParentChildTable());
    }
    if (m_schemaTable != nullptr) {
        add(m_schemaTable->Table());
    }
    for (CmsAllocator* allocator : {m_mediumAllocator, m_largeAllocator, m_smallAllocator}) {
        if (allocator != nullptr) {
            add(allocator->AllocatorTable());
        }
    }
    return count;
}

// The current reference of each of the six roots, from its table's
// container; null when the table is not there.
const uint8_t* CFileSystemRefs1::CurrentRoot(uint32_t root) const {
    // The index is also the slot number in the checkpoint record, so the cases must keep to the
    // on-disk root order. The result points into the table's live container and is not a copy:
    // Checkpoint reads it after the trees are updated, when it names their new roots.
    CmsTable1* table = nullptr;
    switch (root) {
        case kRefs1RootObjectTable:
            table = m_objectTable != nullptr ? m_objectTable->Table() : nullptr;
            break;
        case kRefs1RootLargeAllocator:
            table = m_largeAllocator != nullptr ? m_largeAllocator->AllocatorTable() : nullptr;
            break;
        case kRefs1RootMediumAllocator:
            table = m_mediumAllocator != nullptr ? m_mediumAllocator->AllocatorTable() : nullptr;
            break;
        case kRefs1RootSmallAllocator:
            table = m_smallAllocator != nullptr ? m_smallAllocator->AllocatorTable() : nullptr;
            break;
        case kRefs1RootSchemaTable:
            table = m_schemaTable != nullptr ? m_schemaTable->Table() : nullptr;
            break;
        case kRefs1RootParentChild:
            table = m_objectTable != nullptr ? m_objectTable->ParentChildTable() : nullptr;
            break;
        default:
            break;
    }
    if (table == nullptr) {
        return nullptr;
    }
    CmsContainerBase* container = static_cast<CmsBPlusTable1*>(table)->Container();
    if (container == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const uint8_t*>(container->GetObjectRecord());
}

Result CFileSystemRefs1::Checkpoint(CmsTrCtx1* ctx, uint32_t flags, const void* userData,
                                    uint32_t userDataLength) {
    // Two contexts take turns: `p` is filled now and `next` holds the checkpoint before it. All
    // trees are entered, queued and updated first, then a record naming their roots is built in
    // p's buffer and written. Bit 0 of `flags` asks for that record; without it the switch happens
    // in memory alone.
    if (ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
    }
    // The whole value is compared, not bit 0 by itself: a mode such as 13 goes on here even when
    // the device is read-only, and WritesSuppressed decides further down whether the record is
    // written.
    if (flags == 1 && DeviceReadOnly()) {
        return api::kOk;
    }
    // The index moves to the other context before any tree work starts. `written` keeps the old
    // index so that a failed update or write can put it back and the same place is tried again.
    SmsCheckpointContext1& p = m_checkpoints[m_currentCheckpoint];
    const uint32_t written = m_currentCheckpoint;
    m_currentCheckpoint ^= 1;
    SmsCheckpointContext1& next = m_checkpoints[m_currentCheckpoint];

    ctx->Flags |= kRefs1CtxCheckpointing;
    ctx->EntryOverride = 1;
    CmsBPlusTable1* tables[16] = {};
    const uint32_t count = CheckpointTables(tables, 16);
    CmsBPlusTable1* entered = nullptr;
    Result status = api::kOk;
    // Each tree is entered before the first one is updated. The first table entered becomes the
    // context's EnteredTree and later runs the update for the whole set; a failure ends the loop
    // and the steps after it are skipped.
    for (uint32_t i = 0; i < count && status == api::kOk; ++i) {
        status = tables[i]->EnterTree(ctx);
        if (status == api::kOk && entered == nullptr) {
            entered = tables[i];
            ctx->EnteredTree = entered;
        }
    }
    if (status == api::kOk) {
        status = ctx->Commit(false);
    }
    // The tables are queued one by one, but UpdateBoundTrees is called once, on the first table
    // entered. What it reports in `changed` later decides whether the record on disk can stay as
    // it is.
    for (uint32_t i = 0; i < count && status == api::kOk; ++i) {
        status = tables[i]->EnqueueTreeUpdate(ctx, kRefs1EnqueueCheckpointed);
    }
    bool changed = false;
    if (status == api::kOk && entered != nullptr) {
        status = entered->UpdateBoundTrees(ctx, &p, flags, &changed);
        if (status == api::kOk) {
            status = ctx->Commit(false);
        }
    }
    // Taken back before the status is looked at, so a failed checkpoint does not leave the
    // caller's context marked as checkpointing.
    ctx->Flags &= ~kRefs1CtxCheckpointing;
    ctx->EntryOverride = 0;
    if (status != api::kOk) {
        // No record names trees whose pages may be missing: the newest
        // record stays valid, and the next checkpoint writes this place again.
        m_currentCheckpoint = written;
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    // Without bit 0 no record is built: the buffer and OnDisk stay untouched, and the space freed
    // earlier is not given back, since no new durable record has replaced the old one.
    if ((flags & 1) == 0) {
        AdjustAfterSwitch(next);
        p.Valid = 1;
        return api::kOk;
    }

    uint8_t* record = p.Buffer;
    auto* head = reinterpret_cast<SmsCheckpointRecord1*>(record);
    const uint32_t extra = m_extraRootCount;
    const uint32_t bytes = p.Pages * kRefs1BlockSize;
    // Lowered again if the sizes below do not fit. A later failure, or the path that finds the
    // record unchanged, keeps the raised number, so the sequence numbers on disk may have gaps.
    ++m_checkpointSequence;
    // Both offsets are rounded to 8 and grow by 4 bytes for each extra root offset. With no extra
    // roots the checksum block is at 128 and the user data at 296: the 168 bytes between are the
    // 24-byte checksum and six 24-byte roots. With two extra roots they move to 136 and 304.
    const uint32_t blockOffset = (4 * extra + 0x83) & ~7u;
    const uint32_t dataOffset = (4 * extra + 0x12B) & ~7u;
    const uint64_t extraEnd =
        uint64_t{dataOffset} + ((uint64_t{userDataLength} + 7) & ~7ull) + m_extraRootsBytes;
    // User data is padded to 8 bytes and the extra roots follow it: 10 bytes of data and no extra
    // roots end at 296 + 16 = 312. The sum is made in 64 bits, so a large length cannot wrap past
    // this test. A length without data is refused too.
    if (extraEnd > bytes || (userDataLength != 0 && userData == nullptr)) {
        m_checkpointSequence--;
        return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
    }

    // Only a buffer that mirrors its place on disk may stand for it.
    bool same = !changed && p.OnDisk != 0 && head->RootCount == kRefs1RootCount + extra &&
                head->UserDataLength == userDataLength;
    // Compares the first eight bytes of each root reference and its stored offset with the current
    // root. A root whose table is not there counts as a difference and forces a full write.
    if (same) {
        for (uint32_t i = 0; i < kRefs1RootCount && same; ++i) {
            const uint8_t* current = CurrentRoot(i);
            const uint32_t offset = blockOffset + kSelfChecksumLength + i * kRootReferenceLength;
            same = current != nullptr &&
                   Load<uint64_t>(record + offset) == Load<uint64_t>(current) &&
                   Load<uint32_t>(record + offsetof(SmsCheckpointRecord1, RootOffsets) + 4 * i) ==
                       offset;
        }
        if (same && userDataLength != 0) {
            same = head->UserDataOffset == dataOffset &&
                   std::memcmp(record + dataOffset, userData, userDataLength) == 0;
        }
    }
    // Set after the comparison above, which still needed the old root count, user data length and
    // user data offset from the buffer.
    head->Sequence = m_checkpointSequence;
    head->RootCount = kRefs1RootCount + extra;
    head->SelfChecksumOffset = blockOffset;
    head->SelfChecksumLength = kSelfChecksumLength;
    head->UserDataOffset = userDataLength != 0 ? dataOffset : 0;
    head->UserDataLength = userDataLength;
    if (same) {
        AdjustAfterSwitch(next);
        p.Valid = 1;
        // This place already holds these roots on disk: no durable record
        // names what the other context freed any more.
        if (m_started != 0 && next.Valid != 0) {
            GiveBackDeallocated(&next);
        }
        return api::kOk;
    }

    // Cleared before the buffer changes: if a step below fails, the buffer no longer mirrors the
    // disk, and the next checkpoint in this place must not take the shortcut above.
    p.OnDisk = 0;
    std::memset(record + sizeof(SmsCheckpointRecord1) - 4, 0,
                bytes - (sizeof(SmsCheckpointRecord1) - 4));
    // The slot's offset is stored even when its table is not there; the slot then keeps the zeros
    // from the clearing above. p.Roots points into p's own buffer, so it holds what this
    // checkpoint wrote and not the live roots.
    for (uint32_t i = 0; i < kRefs1RootCount; ++i) {
        const uint32_t offset = blockOffset + kSelfChecksumLength + i * kRootReferenceLength;
        Store<uint32_t>(record + offsetof(SmsCheckpointRecord1, RootOffsets) + 4 * i, offset);
        p.Roots[i] = record + offset;
        const uint8_t* current = CurrentRoot(i);
        if (current != nullptr) {
            std::memcpy(record + offset, current, kRootReferenceLength);
        }
    }
    // Extra roots start after the padded user data, the same place the size check assumed. Source
    // and target both advance by the slot size while ExtraRootBytes are copied, so the rest of a
    // slot stays zero.
    uint64_t at = uint64_t{dataOffset} + ((uint64_t{userDataLength} + 7) & ~7ull);
    const uint8_t* slot = m_extraRoots;
    for (uint32_t i = 0; i < extra; ++i) {
        const uint64_t size = ExtraRootSlot(slot);
        std::memcpy(record + at, slot, size_t(ExtraRootBytes(slot)));
        Store<uint32_t>(
            record + offsetof(SmsCheckpointRecord1, RootOffsets) + 4 * (kRefs1RootCount + i),
            uint32_t(at));
        at += size;
        slot += size;
    }
    if (userDataLength != 0) {
        std::memcpy(record + dataOffset, userData, userDataLength);
    }
    FormatPageHeader(reinterpret_cast<SmsPageHeader1*>(record), p.Page, nullptr);
    head->ReaderVersion = 0;
    head->VersionLow = 0;
    head->VersionHigh = 0;
    // Computed once the page header, roots and user data are final. A field of the record changed
    // after this would no longer match its checksum.
    status = ComputeOrVerifySelfChecksumBlock(ctx, record, bytes, p.Page, blockOffset,
                                              kSelfChecksumLength, false);
    if (status != api::kOk) {
        m_currentCheckpoint = written;
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    AdjustObjectTableReservation(next);

    if (!WritesSuppressed()) {
        // The tree pages the record names reach the device before it.
        status = m_pDevice->Flush(0);
        // Nothing has gone to this place on disk yet, so p.Valid is left alone; compare the
        // failure of the write itself below.
        if (status != api::kOk) {
            m_currentCheckpoint = written;
            return REFS_ERROR(m_pLog, status, "fsrefs");
        }
        uint64_t offset = p.Page << kRefs1BlockShift;
        status = ReadWriteBytes(offset, bytes, record, 1);
        if (status == api::kOk) {
            // The second flush makes the record itself durable. The space is given back further
            // down on the strength of it, so the flush must not move behind that step.
            status = m_pDevice->Flush(0);
        }
        if (status != api::kOk) {
            // A torn record in this place: the newest valid record is the
            // other one, which the next checkpoint must not overwrite.
            p.Valid = 0;
            m_currentCheckpoint = written;
            return REFS_ERROR(m_pLog, status, "fsrefs");
        }
        ++m_recordsWritten;
        p.OnDisk = 1;
    }
    p.Valid = 1;
    // Only now that this record is durable may the space freed before the
    // previous one be used again.
    if (m_started != 0 && next.Valid != 0) {
        GiveBackDeallocated(&next);
    }
    return api::kOk;
}

// Does nothing until the engine has started, so a checkpoint made during start leaves the object
// table's reservation alone.
void CFileSystemRefs1::AdjustObjectTableReservation(SmsCheckpointContext1& next) {
    if (m_started != 0 && m_objectTable != nullptr) {
        m_objectTable->AdjustReservationForObjectTableUpdate(this, &next);
    }
}

void CFileSystemRefs1::AdjustAfterSwitch(SmsCheckpointContext1& next) {
    AdjustObjectTableReservation(next);
}

// Refills the first reserve, then the spare one, each up to its Wanted, from what the context
// freed. With 10 clusters freed, a first reserve of 5 out of 8 and a spare of 15 out of 20, 3 and
// 5 go there. The last 2 become available because ReserveForFailableOperation no longer counts
// them as deallocated.
Result CFileSystemRefs1::GiveBackDeallocated(SmsCheckpointContext1* context) {
    uint64_t count = context->DeallocatedCount;
    const uint64_t toFirst = std::min(count, m_firstReserve.Wanted > m_firstReserve.Held
                                                 ? m_firstReserve.Wanted - m_firstReserve.Held
                                                 : 0);
    m_firstReserve.Held += toFirst;
    count -= toFirst;
    const uint64_t toSpare = std::min(count, m_spareCapacity.Wanted > m_spareCapacity.Held
                                                 ? m_spareCapacity.Wanted - m_spareCapacity.Held
                                                 : 0);
    m_spareCapacity.Held += toSpare;
    context->DeallocatedCount = 0;
    if (context->RecentlyDeallocated != nullptr) {
        // The ranges are no longer named by any durable record: the device
        // may drop them now.
        if ((m_volumeFlags & (kRefs1NoDiscard | kRefs1WritesSuppressed)) == 0) {
            // Discarding is a hint to the device: a failure ends the loop but not the give-back,
            // and the result stays kOk. The walk must come before DeleteAll, which empties the map
            // it reads.
            for (const SmsRangeMapEntry* entry = context->RecentlyDeallocated->First();
                 entry != nullptr; entry = context->RecentlyDeallocated->Next(entry)) {
                if (DiscardClusters(entry->Start, entry->Length) != api::kOk) {
                    break;
                }
            }
        }
        context->RecentlyDeallocated->DeleteAll(m_trctx);
    }
    return api::kOk;
}

Result CFileSystemRefs1::EmptyRecentlyDeallocated(CmsTrCtx1*, SmsCheckpointContext1* context) {
    // A context that is not valid keeps its freed ranges: without a completed checkpoint behind
    // it, an older record may still name them.
    if (context == nullptr || context->Valid == 0) {
        return api::kOk;
    }
    return GiveBackDeallocated(context);
}

Result CFileSystemRefs1::FlushFlags(CmsTrCtx1* ctx, uint32_t flags, const void* userData,
                                    uint32_t length) {
    Refs1SpareReserveScope spare(this);
    Result status = api::kOk;
    if ((flags & 0x2) != 0 && m_started != 0 && ctx != nullptr && !DeviceReadOnly()) {
        // The trees of the durable tables (the directories') go down first:
        // only then do the clusters their delete queues hold come back.
        status = UpdateDurableTables(ctx);
        // Stops before the checkpoint, so no record is written over a partly updated set of trees;
        // the context's pending work is aborted here.
        if (status != api::kOk) {
            ctx->Abort();
            return status;
        }
    }
    // Bit 0x10 is meant for this method and is taken out, while bit 0x2 brings in 0xC: flags 0x13
    // become mode 0xF.
    const uint32_t mode = (flags & ~0x10u) | ((flags & 0x2) != 0 ? 0xCu : 0u);
    status = Checkpoint(ctx, mode, userData, length);
    // Each checkpoint gives back what the other context freed, so a second one in a row also
    // releases the space freed under the first and fills both places on disk.
    if (status == api::kOk && (flags & 0x10) != 0) {
        status = Checkpoint(ctx, mode, userData, length);
    }
    return status;
}

Result CFileSystemRefs1::RefsFlushVolume(CmsTrCtx1* ctx, uint32_t flags) {
    // With both low bits gone, flags of 3 lead to no checkpoint at all. Bit 0x8 still does, with
    // mode 0xE, which has bit 0 clear and so writes no record.
    if (DeviceReadOnly() || (m_deviceState & kRefs1NoCheckpointWrites) != 0) {
        flags &= ~0x3u;
    }
    Result last = api::kOk;
    // The trees of every open record's tables; a failing update is kept as
    // the result and the flush goes on. Three passes: writing one table's
    // tree can change rows of another.
    struct Pass {
        CmsTrCtx1* ctx;
        api::IBaseLog* log;
        Result last;
    } pass{ctx, m_pLog, api::kOk};
    for (int i = 0; i < 3; ++i) {
        // The visitor captures nothing, so the context, the log and the result travel through
        // `pass`. A record that fails leaves its status there and does not keep the others from
        // being flushed.
        VisitRecords(
            [](CFileReFsRecord1* record, void* argument) {
                auto* p = static_cast<Pass*>(argument);
                Result status = api::kOk;
                if (CmsBPlusTable1* table = record->DirectoryTable(); table != nullptr) {
                    // The index goes first because it can change rows of the table whose tree is
                    // then written. The commit runs even after a failure, and the earlier status
                    // takes precedence over the commit's.
                    status = record->FlushIndex(p->ctx, 1);
                    if (status == api::kOk) {
                        status = table->UpdateBoundTrees(p->ctx, nullptr, 3, nullptr);
                    }
                    const Result commit = p->ctx->Commit(false);
                    if (status == api::kOk) {
                        status = commit;
                    }
                    if (status != api::kOk) {
                        p->last = REFS_ERROR(p->log, status, "fsrefs");
                    }
                }
                for (CmsStream1* stream = record->FirstStream(); stream != nullptr;
                     stream = stream->NextInList()) {
                    if (stream->RunTable() == nullptr) {
                        continue;
                    }
                    status = stream->RunTable()->UpdateBoundTrees(p->ctx, nullptr, 3, nullptr);
                    if (status != api::kOk) {
                        p->last = REFS_ERROR(p->log, status, "fsrefs");
                    }
                }
                // One commit covers the run tables of all the record's streams, and it runs even
                // when one of their updates failed.
                status = p->ctx->Commit(false);
                if (status != api::kOk) {
                    p->last = REFS_ERROR(p->log, status, "fsrefs");
                }
                return true;
            },
            &pass);
    }
    last = pass.last;
    for (CmsBPlusTable1* table : {m_volumeInfoTable, m_securityTable}) {
        if (table == nullptr) {
            continue;
        }
        const Result status = table->UpdateBoundTrees(ctx, nullptr, 3, nullptr);
        if (status != api::kOk) {
            last = REFS_ERROR(m_pLog, status, "fsrefs");
        }
        const Result commit = ctx->Commit(false);
        if (commit != api::kOk) {
            last = REFS_ERROR(m_pLog, commit, "fsrefs");
        }
    }
    // Bit 0 alone asks for no checkpoint here. Flags of 3 give mode 1, flags of 0xA give mode 0xF.
    // Two checkpoints run so that both places are filled, and a failing one is returned at once in
    // place of an earlier table failure held in `last`.
    if ((flags & 0xA) != 0) {
        const uint32_t mode = ((flags & 0x2) != 0 ? 0x1u : 0u) | ((flags & 0x8) != 0 ? 0xEu : 0u);
        for (int i = 0; i < 2; ++i) {
            const Result status = Checkpoint(ctx, mode, m_userData, m_userDataLength);
            if (status != api::kOk) {
                return status;
            }
        }
    }
    return last;
}

Result CFileSystemRefs1::Flush(bool) {
    // A volume that is not mounted or has no context has nothing to flush, which counts as
    // success.
    if ((m_volumeFlags & kRefs1Mounted) == 0 || m_trctx == nullptr) {
        return api::kOk;
    }
    Refs1SpareReserveScope spare(this);
    for (uint32_t attempt = 0;; ++attempt) {
        const Result status = RefsFlushVolume(m_trctx, 3);
        if (status == api::kOk) {
            return m_trctx->Commit(false);
        }
        m_trctx->Abort();
        // kNtLogFull is what ReserveForFailableOperation answers when freed space waiting for a
        // checkpoint would be enough, so a checkpoint is made and the flush starts over. Its
        // result is not looked at, as the next attempt shows whether it helped. Attempts 0 to 7
        // may retry; the ninth answer is final.
        if (status == api::kNtLogFull && attempt < kFlushRetries) {
            Checkpoint(m_trctx, 15, m_userData, m_userDataLength);
            continue;
        }
        // Here even the waiting space would not help, so there is no retry; the caller gets the
        // format limit error instead.
        if (status == api::kNtDiskFull) {
            return REFS_ERROR(m_pLog, api::kErrFormatLimit, "fsrefs");
        }
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
}

Result CFileSystemRefs1::Shutdown(CmsTrCtx1* ctx, uint32_t flags, const void* userData,
                                  uint32_t length) {
    // A null context falls back to the volume's own. From here on a failure is noted and the way
    // down continues, because the engine must be released whatever was written; the first failure
    // is what the caller gets.
    CmsTrCtx1* use = ctx != nullptr ? ctx : m_trctx;
    Refs1SpareReserveScope spare(this);
    Result result = api::kOk;
    // Open objects and records hold tables of the engine that goes down
    // here: they are flushed and closed first, never left to a teardown
    // that would reach released tables.
    ReleaseObjects();
    if (use != nullptr && m_started != 0 && !DeviceReadOnly()) {
        // Trees of durable tables still queued are written before the final
        // checkpoints name them.
        const Result status = UpdateDurableTables(use);
        if (status != api::kOk) {
            result = status;
        }
        // The volume's own tables go down with the final checkpoints.
        for (CmsBPlusTable1* table : {m_volumeInfoTable, m_securityTable}) {
            if (table == nullptr) {
                continue;
            }
            Result status = table->UpdateBoundTrees(use, nullptr, 3, nullptr);
            const Result commit = use->Commit(false);
            if (status == api::kOk) {
                status = commit;
            }
            if (status != api::kOk && result == api::kOk) {
                result = REFS_ERROR(m_pLog, status, "fsrefs");
            }
        }
    }
    // Unlike the table updates above, this runs on a read-only device too; Checkpoint sorts out by
    // itself what may be written. The second round runs even if the first failed.
    if (use != nullptr && m_started != 0) {
        const uint32_t mode = (flags & ~0x10u) | ((flags & 0x2) != 0 ? 0xCu : 0u);
        for (int i = 0; i < 2; ++i) {
            const Result status = Checkpoint(use, mode, userData, length);
            if (status != api::kOk && result == api::kOk) {
                result = status;
            }
        }
        const Result status = use->Commit(false);
        if (status != api::kOk && result == api::kOk) {
            result = status;
        }
    }
    m_needsStart = 1;
    // Must follow the checkpoints, which still need the tables it releases. The context is handed
    // on for the schema table's release.
    ReleaseEngine(use);
    m_started = 0;
    return result;
}

Result CFileSystemRefs1::ReleaseEngine(CmsTrCtx1* ctx) {
    // What is still queued is not written any more (a failed start, a
    // read-only device, a failed update); the queue's references go.
    ReleaseDurableTables();
    // The volume's own tables too: a failed checkpoint leaves them queued in
    // their own records, each holding itself.
    auto abandon = [](CmsTable1* table) {
        if (table != nullptr) {
            static_cast<CmsBPlusTable1*>(table)->AbandonTreeUpdate();
        }
    };
    // Queued updates are abandoned for all tables before the first of these is released: a queued
    // table holds a reference to itself, and Release alone would not bring its count to zero.
    for (CmsTable1* table : m_checkpointTables) {
        abandon(table);
    }
    // The volume's information and security tables go with the engine
    // whatever the way down (a read-only mount, a failed final write).
    for (CmsBPlusTable1** slot : {&m_volumeInfoTable, &m_securityTable}) {
        if (*slot != nullptr) {
            abandon(*slot);
            (*slot)->UninitializeCaching();
            (*slot)->Release();
            *slot = nullptr;
        }
    }
    if (m_objectTable != nullptr) {
        abandon(m_objectTable->Table());
        abandon(m_objectTable->ParentChildTable());
    }
    for (CmsAllocator* allocator : {m_largeAllocator, m_mediumAllocator, m_smallAllocator}) {
        if (allocator != nullptr) {
            abandon(allocator->AllocatorTable());
        }
    }
    if (m_schemaTable != nullptr) {
        abandon(m_schemaTable->Table());
    }
    // Taken by reference so that the member array itself is emptied. The other pointers are
    // cleared as well, so a second run finds nothing to release.
    for (CmsTable1*& table : m_checkpointTables) {
        if (table != nullptr) {
            static_cast<CmsBPlusTable1*>(table)->UninitializeCaching();
            table->Release();
            table = nullptr;
        }
    }
    if (m_objectTable != nullptr) {
        // The object lives in memory from the volume's manager, so it is shut down, destroyed by
        // an explicit destructor call and then freed there; `delete` would go to the wrong heap.
        m_objectTable->Shutdown();
        m_objectTable->~CmsObjectTable1();
        m_pMM->Free(m_objectTable);
        m_objectTable = nullptr;
    }
    for (CmsAllocator** slot : {&m_largeAllocator, &m_mediumAllocator, &m_smallAllocator}) {
        CmsAllocator* allocator = *slot;
        if (allocator == nullptr) {
            continue;
        }
        // The allocator's table leaves the cache while the allocator is still alive, since the
        // table is reached through it and may go with the Release below.
        if (CmsBPlusTable1* table = allocator->AllocatorTable(); table != nullptr) {
            table->UninitializeCaching();
        }
        *slot = nullptr;
        allocator->Release();
    }
    if (m_schemaTable != nullptr) {
        m_schemaTable->ReleaseTable(ctx);
        m_schemaTable->~CmsSchemaTable1();
        m_pMM->Free(m_schemaTable);
        m_schemaTable = nullptr;
    }
    return api::kOk;
}

Result CFileSystemRefs1::Commit(CmsTrCtx1* ctx, CmsTable1** tableOut) {
    if (ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
    }
    return ctx->VolumeCommit(tableOut);
}

Result CFileSystemRefs1::Abort(CmsTrCtx1* ctx) {
    if (ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
    }
    return ctx->VolumeAbort();
}

// Refuses each table without looking at it, and takes no reference to it.
Result CFileSystemRefs1::AddTableToCheckpoint(CmsTable1*) {
    return api::kNtNotSupported;
}

// Releases the reference the array held, so a caller that still needs the table must hold its own.
// The slot stays behind as null, which CheckpointTables skips. A null argument matches no slot and
// is reported as not found.
Result CFileSystemRefs1::RemoveTableFromCheckpoint(CmsTable1* table) {
    for (CmsTable1*& slot : m_checkpointTables) {
        if (slot != nullptr && slot == table) {
            slot = nullptr;
            table->Release();
            return api::kOk;
        }
    }
    return api::kNtNotFoundList;
}

Result CFileSystemRefs1::SetupGlobalReservations(uint64_t wantedSpare, uint64_t wantedFirst,
                                                 bool force) {
    // Each target is compared with the whole free count by itself, not with what the other one
    // leaves. With `force` a shortage is accepted: 50 free against 80 wanted holds 50, and
    // GiveBackDeallocated raises it towards 80 as space comes back. The targets are stored even
    // when the call is refused.
    const uint64_t free = FreeCount();
    m_spareCapacity.Wanted = wantedSpare;
    m_firstReserve.Wanted = wantedFirst;
    if (free < wantedFirst) {
        if (!force) {
            return REFS_ERROR(m_pLog, api::kErrFormatLimit, "fsrefs");
        }
        m_firstReserve.Held = free;
    } else {
        m_firstReserve.Held = wantedFirst;
    }
    if (free < wantedSpare) {
        if (!force) {
            return REFS_ERROR(m_pLog, api::kErrFormatLimit, "fsrefs");
        }
        m_spareCapacity.Held = free;
    } else {
        m_spareCapacity.Held = wantedSpare;
    }
    return api::kOk;
}

Result CFileSystemRefs1::ReserveForFailableOperation(CmsTrCtx1* ctx, uint64_t& amount, bool exact,
                                                     ResrvUndo1* record) {
    // Freed clusters still waiting for a checkpoint count as held, since the durable record may
    // name them. The clamp to `free` keeps the subtraction below from wrapping when the holds add
    // up to more than there is.
    const uint64_t free = FreeCount();
    const uint64_t deallocated =
        m_checkpoints[0].DeallocatedCount + m_checkpoints[1].DeallocatedCount;
    const uint64_t held = std::min(free, m_spareCapacity.Held + m_firstReserve.Held +
                                             m_reservedCount + m_secondReservedCount + deallocated);
    const uint64_t available = free - held;
    const uint32_t flags =
        (ctx != nullptr ? ctx->Flags : 0) | (m_spareReserveUsers != 0 ? kRefs1CtxSpareReserve : 0u);
    // An inexact request shrinks to what is there: 10 wanted with 6 available becomes 6. With
    // nothing available it is set to the allocator's granularity, or 4 without one, and then has
    // to pass the tests below like an exact request.
    if (available < amount) {
        if (!exact && available > 0) {
            amount = available;
        } else {
            if (!exact) {
                amount = m_mediumAllocator != nullptr ? m_mediumAllocator->Granularity() : 4;
            }
            if ((flags & 0x1000000) != 0) {
                return api::kNtDiskFull;
            }
            // Contexts with this flag may draw on the first reserve, those with the next one on
            // the spare reserve. With 3 available, 10 held and 8 asked for, the reserve drops by 5
            // and the reserved count grows by 8, so the 3 are used up. kNtLogFull means a
            // checkpoint would free enough, kNtDiskFull that it would not.
            if ((flags & 0x80000) != 0) {
                if (available + m_firstReserve.Held >= amount) {
                    Lower(m_firstReserve.Held, amount - available);
                } else if (available + deallocated < amount) {
                    return api::kNtDiskFull;
                } else {
                    return api::kNtLogFull;
                }
            } else if ((flags & 0x100000) != 0) {
                if (available + m_spareCapacity.Held >= amount) {
                    Lower(m_spareCapacity.Held, amount - available);
                } else if (available + deallocated >= amount) {
                    return api::kNtLogFull;
                } else {
                    return REFS_ERROR(m_pLog, api::kErrFormatLimit, "fsrefs");
                }
            } else if ((flags & 0x40) != 0 || available + deallocated < amount) {
                return api::kNtDiskFull;
            } else {
                return api::kNtLogFull;
            }
        }
    }
    // `amount` may have changed above, so the caller must go by the value it gets back. The undo
    // record is set up to lower the reserved count by this amount again.
    m_reservedCount += amount;
    if (record != nullptr) {
        record->Clusters = amount;
        record->Flags |= kResrvLowerReserved;
    }
    return api::kOk;
}

// Applies one cluster count to each counter whose flag is set. The tree update flags need an
// allocator in the record and are passed over without one. Lowering stops at zero.
void CFileSystemRefs1::ProcessReservationUndo(ResrvUndo1* record) {
    if (record == nullptr) {
        return;
    }
    const uint64_t n = record->Clusters;
    const uint32_t flags = record->Flags;
    if ((flags & kResrvRaiseSpare) != 0) {
        m_spareCapacity.Held += n;
    }
    if ((flags & kResrvLowerSpare) != 0) {
        Lower(m_spareCapacity.Held, n);
    }
    if (record->Allocator != nullptr) {
        if ((flags & kResrvRaiseTreeUpdate) != 0) {
            record->Allocator->TreeUpdateReservation() += n;
        }
        if ((flags & kResrvLowerTreeUpdate) != 0) {
            Lower(record->Allocator->TreeUpdateReservation(), n);
        }
    }
    if ((flags & kResrvRaiseReserved) != 0) {
        m_reservedCount += n;
    }
    if ((flags & kResrvLowerReserved) != 0) {
        Lower(m_reservedCount, n);
    }
    if ((flags & kResrvRaiseSecond) != 0) {
        m_secondReservedCount += n;
    }
    if ((flags & kResrvLowerSecond) != 0) {
        Lower(m_secondReservedCount, n);
    }
    // Cleared so that processing the same record twice changes the counters once.
    record->Flags = 0;
}

Result CFileSystemRefs1::QueryClusterCounts(CmsTrCtx1*, uint64_t* total, uint64_t* free,
                                            uint32_t* bytesPerCluster) {
    if (total != nullptr) {
        *total = m_pageCount;
    }
    if (bytesPerCluster != nullptr) {
        *bytesPerCluster = kRefs1ClusterSize;
    }
    if (free != nullptr) {
        // Takes off both reserves and both reserved counts: 1000 free with 100, 50, 20 and 0 held
        // reports 830. Clusters waiting for a checkpoint are not taken off, so the number can be
        // higher than what ReserveForFailableOperation would grant at that moment.
        uint64_t value = FreeCount();
        Lower(value, m_firstReserve.Held);
        Lower(value, m_spareCapacity.Held);
        Lower(value, m_reservedCount);
        Lower(value, m_secondReservedCount);
        *free = value;
    }
    return api::kOk;
}

}  // namespace VOZD
