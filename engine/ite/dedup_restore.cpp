// The data of deduplicated files put back from the block dedup service:
// into the files' own clusters on a copy of the volume, or through the
// file-system library into files being created.
#include "ite/dedup_restore.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/api/thread.h"
#include "ite/copy_move.h"
#include "ite/dedup.h"
#include "ite/ite_frame.h"
#include "ite/rw_views.h"
#include "ite/ufile_tree.h"
#include "itedev/protected_rwblock.h"
#include "vozd/api/dedup_server.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_object.h"

namespace ite {

namespace {

// Puts deduplicated data back, block by block, from the dedup server. For a volume, the cluster
// runs of the listed files are walked, matching blocks are fetched through an eight-slot read
// cache, compressed units are packed again, and sectors go to a write cache that a writer thread
// saves to the device while a second cache fills. For files, DirectRestoreData writes blocks and
// zeros through a file object instead. InitDedup must come first, since it allocates the buffers
// the other steps share. The two entry functions build the file trees, run one of these ways under
// a progress bar and destroy the trees.
constexpr const char* kUnitRw = "core/dedup_rw";
constexpr const char* kUnitUft = "core/uftdedup";
#define RW_ERROR(code) ReportError(log, (code), kUnitRw, __LINE__)
#define UFT_ERROR(code) ReportError(log, (code), kUnitUft, __LINE__)

constexpr uint32_t kCacheSlots = 8;
constexpr uint64_t kUnitClusters = 16;
// Compared with GetUsedSize of the write cache: at 0x800000 it is saved in any case, while
// anything above 0x200000 is enough when the writer is idle.
constexpr uint64_t kFullCache = 0x800000;
constexpr uint64_t kEarlyHandOver = 0x200000;

// The ids start at byte 20 and take 32 bytes each. The stored count is limited by the record's
// size and by 64: a size of 100 has room for (100 - 20) / 32 = 2 ids even if count says 5. The
// test for 20 keeps the subtraction from wrapping round.
uint32_t IdCount(const FAttrBlockId* rec) {
    if (rec == nullptr || rec->hdr.size < 20)
        return 0;
    const uint32_t room = (rec->hdr.size - 20) / 32;
    return std::min({rec->count, room, uint32_t{64}});
}

api::BlockID IdAt(const FAttrBlockId* rec, uint32_t i) {
    api::BlockID id;
    // Copied bytewise, as ids at offset 20 need not be aligned for BlockID; i must be below
    // IdCount.
    std::memcpy(&id, reinterpret_cast<const uint8_t*>(rec) + 20 + uint64_t{i} * 32, 32);
    return id;
}

// The block-id record after `rec` in its object's chain, or null.
const FAttrBlockId* NextIdRecord(const FAttrBlockId* rec) {
    // Records of other types in between are passed over, unlike in RunCursor, which ends at the
    // first one.
    for (const SRecordHeader* r = rec != nullptr ? rec->hdr.next : nullptr; r != nullptr;
         r = r->next) {
        if (r->type == FATR_BLOCKID)
            return reinterpret_cast<const FAttrBlockId*>(r);
    }
    return nullptr;
}

// Walks the ids of one file over its chain of block-id records.
class IdCursor {
public:
    // Settle runs at once, so Valid is true only when Get has an id to read, even if the first
    // records are empty.
    explicit IdCursor(const FAttrBlockId* first) : m_rec(first) { Settle(); }
    bool Valid() const { return m_rec != nullptr; }
    api::BlockID Get() const { return IdAt(m_rec, m_index); }
    // Ids left in the current record, this one included.
    uint32_t LeftInRecord() const { return Valid() ? IdCount(m_rec) - m_index : 0; }
    // Up to `max` ids from this one on within the record into `out`.
    uint32_t Copy(api::BlockID* out, uint32_t max) const {
        const uint32_t n = std::min(max, LeftInRecord());
        for (uint32_t i = 0; i < n; ++i)
            out[i] = IdAt(m_rec, m_index + i);
        return n;
    }
    void Advance() {
        ++m_index;
        Settle();
    }

private:
    void Settle() {
        while (m_rec != nullptr && m_index >= IdCount(m_rec)) {
            m_rec = NextIdRecord(m_rec);
            m_index = 0;
        }
    }
    const FAttrBlockId* m_rec;
    uint32_t m_index = 0;
};

// Compares all bytes, offset and length included, so equal data at two file positions counts as
// two ids.
bool SameId(const api::BlockID& a, const api::BlockID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The runs of a data record and its continuation records, in file order.
class RunCursor {
public:
    explicit RunCursor(SRecordHeader* first) : m_rec(first) { Load(); }
    // False means either the end of the runs or a damaged map, which only Bad tells apart. Callers
    // must stop at the first false, because m_rec may be null by then.
    bool Next(SClusterRun* run) {
        while (m_map != nullptr) {
            if (m_index < m_map->count) {
                *run = m_map->runs[m_index++];
                // A zero length is taken as damage and ends the walk.
                if (run->length == 0) {
                    m_bad = true;
                    return false;
                }
                return true;
            }
            m_rec = m_rec->next;
            if (m_rec == nullptr || m_rec->type != FATR_EXT_NEXT)
                return false;
            Load();
        }
        return false;
    }
    bool Bad() const { return m_bad; }

private:
    void Load() {
        m_map = m_rec != nullptr ? GetAttrClusterMap(m_rec) : nullptr;
        m_index = 0;
        // No record at all is a plain end, but a record without a cluster map is damage.
        if (m_rec != nullptr && m_map == nullptr)
            m_bad = true;
    }
    SRecordHeader* m_rec;
    SClusterMap* m_map = nullptr;
    uint32_t m_index = 0;
    bool m_bad = false;
};

}  // namespace

// --- The block cache ---------------------------------------------------------

void UFileTree::ReleaseRestoreBuffers() {
    // Also used by InitDedup to start afresh, so the pointers are nulled and cacheIds is cleared:
    // a leftover id would match a slot whose memory is gone.
    mm->Free(cacheData);
    mm->Free(cmpBuffer);
    mm->Free(cmpWorkspace);
    cacheData = cmpBuffer = cmpWorkspace = nullptr;
    if (spareCache != nullptr) {
        spareCache->Destroy();
        spareCache = nullptr;
    }
    std::memset(cacheIds, 0, sizeof cacheIds);
    restoreReady = false;
}

Result UFileTree::InitDedup(api::IFileBlockDedupServer* server) {
    if (server == nullptr)
        return UFT_ERROR(api::kErrInvalid);
    const uint32_t bs = server->GetBlockSize();
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "DedupParams: bs=0x%x ms=0x%x", bs, server->GetMinDedupSize());
    // Blocks are taken in whole sectors of any tree.
    if (bs == 0 || bs % 4096 != 0)
        return UFT_ERROR(api::kErrInvalid);
    dedupServer = server;
    processedFiles = 0;
    markedFiles = 0;
    dedupBlockSize = bs;
    // workBuf has to hold one whole block, because missing blocks are handed on from it as zeros.
    if (GrowWorkBuf(bs) != api::kOk)
        return UFT_ERROR(api::kErrNoMemory);
    // restoreReady stays false until the buffers exist; a return in between leaves GetDedupBlock
    // refusing requests.
    ReleaseRestoreBuffers();
    cacheData = static_cast<uint8_t*>(mm->Malloc(uint64_t{kCacheSlots} * bs, 0u));
    uint32_t ws1 = 0, ws2 = 0;
    if (VOZD::NtfsGetCompressionWorkSpaceSize(1, &ws1) < 0 ||
        VOZD::NtfsGetCompressionWorkSpaceSize(2, &ws2) < 0) {
        return UFT_ERROR(api::kErrInvalid);
    }
    cmpWorkspace = static_cast<uint8_t*>(mm->Malloc(std::max(ws1, ws2), 0u));
    // A tree without a known cluster size can still serve DirectRestoreData; RestoreCmpFileChunk
    // refuses to run without cmpBuffer.
    if (clusterSize != 0)
        cmpBuffer = static_cast<uint8_t*>(mm->Malloc(kUnitClusters * clusterSize, 0u));
    if (cacheData == nullptr || cmpWorkspace == nullptr ||
        (clusterSize != 0 && cmpBuffer == nullptr)) {
        ReleaseRestoreBuffers();
        return UFT_ERROR(api::kErrNoMemory);
    }
    restoreReady = true;
    return api::kOk;
}

namespace {

// After a fetch: the bytes past each block's stored length read as zeros,
// whatever the service left there.
void ZeroTails(uint8_t* data, const api::BlockID* ids, uint32_t n, uint64_t bs) {
    // With 64 KiB blocks and a Length512 of 3, bytes 0 to 1535 stay and the other 64000 are
    // cleared. A stored length above the block size is cut to it, or the size given to memset
    // would wrap.
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t stored = std::min<uint64_t>(uint64_t{ids[i].Length512()} * 512, bs);
        std::memset(data + i * bs + stored, 0, bs - stored);
    }
}

}  // namespace

// Returns a pointer into cacheData that holds only until the next call, which may refill the
// slots. Outside the volume restore, id must point to as many consecutive ids as following says,
// and up to eight are fetched together. An id without stored length is refused: callers supply
// zeros themselves.
Result UFileTree::GetDedupBlock(const api::BlockID* id, char** data, uint32_t following) {
    if (id == nullptr || data == nullptr || id->Length512() == 0)
        return RW_ERROR(api::kErrInvalid);
    *data = nullptr;
    auto* server = static_cast<api::IFileBlockDedupServer*>(dedupServer);
    if (!restoreReady || server == nullptr)
        return RW_ERROR(api::kErrNotSupported);
    const uint64_t bs = dedupBlockSize;
    auto lookup = [&]() -> bool {
        for (uint32_t slot = 0; slot < kCacheSlots; ++slot) {
            if (SameId(cacheIds[slot], *id)) {
                *data = reinterpret_cast<char*>(cacheData + slot * bs);
                return true;
            }
        }
        return false;
    };
    if (lookup())
        return api::kOk;
    // An idle writer takes a cache worth writing before the service is asked.
    if (workerState == 2 && spareCache != nullptr && protDevice != nullptr &&
        protDevice->GetSavedList()->GetUsedSize(false) > kEarlyHandOver) {
        if (Result r = HandOverCache(); r != api::kOk)
            return RW_ERROR(r);
    }
    // During a volume restore the read-ahead follows the file list; without a list position, also
    // after the list has run out, the ids given by the caller are fetched.
    if (restoreEntry != nullptr) {
        if (Result r = PrefetchDedupBlocks(); r != api::kOk)
            return RW_ERROR(r);
    } else {
        const uint32_t n = std::max<uint32_t>(1, std::min(following, kCacheSlots));
        std::memset(cacheIds, 0, sizeof cacheIds);
        std::memcpy(cacheIds, id, uint64_t{n} * sizeof(api::BlockID));
        if (Result r = server->GetBlocks(cacheIds, n, cacheData); r != api::kOk) {
            // The slots may be partly overwritten after a failure, so none of them may match any
            // more.
            std::memset(cacheIds, 0, sizeof cacheIds);
            return RW_ERROR(r);
        }
        ZeroTails(cacheData, cacheIds, n, bs);
    }
    if (lookup())
        return api::kOk;
    // The read-ahead may have fetched eight blocks without the wanted one, for example while its
    // position still lies in an entry the restore has passed. The block is then fetched alone, and
    // its id is entered only after success.
    std::memset(cacheIds, 0, sizeof cacheIds);
    if (Result r = server->GetBlocks(id, 1, cacheData); r != api::kOk)
        return RW_ERROR(r);
    cacheIds[0] = *id;
    ZeroTails(cacheData, cacheIds, 1, bs);
    *data = reinterpret_cast<char*>(cacheData);
    return api::kOk;
}

// Gathers up to eight ids from the position in restoreEntry, restoreRecord and restoreIndex,
// across records and files, and replaces the whole read cache with their blocks. The position
// stays behind the last id taken, so the next call continues there.
Result UFileTree::PrefetchDedupBlocks() {
    if (restoreEntry == nullptr) {
        if (log != nullptr)
            log->Trace(kTraceWarn, 0, "ERROR PrefetchDedupBlocks pBlock=%p pFLink=%p",
                       static_cast<void*>(restoreRecord), static_cast<void*>(restoreEntry));
        return RW_ERROR(api::kErrInvalid);
    }
    auto* server = static_cast<api::IFileBlockDedupServer*>(dedupServer);
    auto clearCursor = [&] {
        restoreEntry = nullptr;
        restoreRecord = nullptr;
        restoreIndex = 0;
    };
    // The next entry of the list the restore still has to reach, with ids.
    auto nextEntry = [&]() -> bool {
        for (;;) {
            restoreEntry = dedupList->Next(restoreEntry);
            ++aheadEntries;
            if (restoreEntry == nullptr) {
                // A null restoreEntry switches GetDedupBlock over to the caller's ids.
                clearCursor();
                return false;
            }
            // Entries already finished need no blocks. With doneEntries at 5 and the position at
            // 2, entries 3 and 4 are passed over and 5 is looked at.
            if (aheadEntries < doneEntries || restoreEntry->blockIds == nullptr)
                continue;
            restoreRecord = restoreEntry->blockIds;
            restoreIndex = 0;
            return true;
        }
    };
    if (restoreRecord == nullptr && !nextEntry())
        return RW_ERROR(api::kErrInvalid);
    api::BlockID got[kCacheSlots] = {};
    uint32_t n = 0;
    bool fresh = restoreIndex == 0;
    while (n < kCacheSlots) {
        if (restoreIndex >= IdCount(restoreRecord)) {
            const FAttrBlockId* next = NextIdRecord(restoreRecord);
            if (next != nullptr) {
                restoreRecord = const_cast<FAttrBlockId*>(next);
                restoreIndex = 0;
            } else if (!nextEntry()) {
                break;
            }
            fresh = true;
            continue;
        }
        const api::BlockID id = IdAt(restoreRecord, restoreIndex++);
        // A block repeating across a record boundary is fetched once.
        if (fresh && n > 0 && n < 7 && SameId(id, got[n - 1]))
            continue;
        fresh = false;
        // Ids without stored length would only waste a slot, since their blocks are zeros.
        if (id.Length512() == 0)
            continue;
        got[n++] = id;
    }
    // Nothing to read ahead is no error; GetDedupBlock then fetches its block alone.
    if (n == 0)
        return api::kOk;
    // All eight slots are copied, so after a short list the unused ones are zeroed and keep no old
    // id.
    std::memcpy(cacheIds, got, sizeof cacheIds);
    if (Result r = server->GetBlocks(cacheIds, n, cacheData); r != api::kOk) {
        std::memset(cacheIds, 0, sizeof cacheIds);
        return RW_ERROR(r);
    }
    ZeroTails(cacheData, cacheIds, n, dedupBlockSize);
    return api::kOk;
}

// --- Restore steps -------------------------------------------------------------

Result UFileTree::RestoreDBlock(uint64_t sector, const api::BlockID* id, uint64_t from,
                                uint64_t sectors, void* out) {
    const uint64_t ss = sectorSize;
    if (ss == 0 || (from + sectors) * ss > dedupBlockSize)
        return RW_ERROR(api::kErrInvalid);
    const uint8_t* block = nullptr;
    if (id != nullptr && id->Length512() > 0) {
        char* data = nullptr;
        if (Result r = GetDedupBlock(id, &data, 1); r != api::kOk)
            return RW_ERROR(r);
        block = reinterpret_cast<uint8_t*>(data);
    } else {
        // A block with no id, or with no stored length, reads as zeros.
        std::memset(workBuf, 0, dedupBlockSize);
        block = workBuf;
    }
    if (out != nullptr) {
        std::memcpy(out, block + from * ss, sectors * ss);
    } else if (Result r = CacheWriteSectors(sector, block + from * ss, sectors); r != api::kOk) {
        return RW_ERROR(r);
    }
    if (msg != nullptr) {
        msg->StepIt(sectors);
        // Asked after the piece has been passed on, so a cancelled restore ends between pieces.
        if (msg->IsBreak(false)) {
            if (log != nullptr)
                log->Trace(kTraceWarn, 0, "IsBreak()");
            return api::kErrCancelled;
        }
    }
    return api::kOk;
}

// Restores a stretch of the file that is contiguous on disk, one block at a time. filePosition
// counts sectors within the file, while sector is the place on disk. The id walk starts anew on
// each call, so stretches may be given in any order.
Result UFileTree::RestoreFileChunk(uint64_t sector, uint64_t sectors, uint64_t filePosition,
                                   const FAttrBlockId* ids, char* out) {
    const uint64_t ss = sectorSize;
    if (ss == 0 || dedupBlockSize == 0 || dedupBlockSize % ss != 0)
        return RW_ERROR(api::kErrInvalid);
    const uint64_t perBlock = dedupBlockSize / ss;
    // Offsets in ids count 512-byte units: 256 is sector 256 with 512-byte sectors and sector 32
    // with 4096-byte ones.
    auto idSector = [&](const api::BlockID& id) { return id.Offset512() * 512 / ss; };
    IdCursor cur(ids);
    const uint64_t firstBlock = filePosition / perBlock * perBlock;
    while (cur.Valid() && idSector(cur.Get()) < firstBlock)
        cur.Advance();
    uint64_t pos = filePosition;
    uint64_t left = sectors;
    // With 128 sectors to a block, 100 sectors from position 300 become 84 from offset 44 of the
    // block at 256, then 16 from the start of the block at 384.
    while (left > 0) {
        const uint64_t blockStart = pos / perBlock * perBlock;
        const uint64_t from = pos - blockStart;
        const uint64_t n = std::min(perBlock - from, left);
        while (cur.Valid() && idSector(cur.Get()) < blockStart)
            cur.Advance();
        api::BlockID id{};
        // Only an id for exactly this block counts; a hole in the ids makes the block zeros rather
        // than an error.
        const bool have = cur.Valid() && idSector(cur.Get()) == blockStart;
        if (have) {
            id = cur.Get();
            cur.Advance();
        }
        if (Result r = RestoreDBlock(sector, have ? &id : nullptr, from, n, out); r != api::kOk)
            return RW_ERROR(r);
        sector += n;
        if (out != nullptr)
            out += n * ss;
        pos += n;
        left -= n;
    }
    return api::kOk;
}

// Walks the runs in file order and writes only allocated ones, so the file's cluster layout must
// already be in place on the target.
Result UFileTree::RestoreFile(SFileList* entry) {
    if (entry == nullptr || entry->dataRun == nullptr || sectorsPerCluster == 0)
        return RW_ERROR(api::kErrInvalid);
    RunCursor runs(entry->dataRun);
    SClusterRun run{};
    uint64_t filePos = 0;
    while (filePos < entry->sectors && runs.Next(&run)) {
        const uint64_t n =
            std::min<uint64_t>(uint64_t{run.length} * sectorsPerCluster, entry->sectors - filePos);
        if (run.lcn == kNoCluster) {
            if (msg != nullptr)
                msg->StepIt(n);
        } else {
            // Compared by subtraction, so that lcn plus length cannot overflow. A totalClusters of
            // 0 turns the check off.
            if (totalClusters != 0 &&
                (run.lcn >= totalClusters || run.length > totalClusters - run.lcn))
                return RW_ERROR(api::kErrBadData);
            const uint64_t at = uint64_t{run.lcn} * sectorsPerCluster + reservedSectors;
            if (Result r = RestoreFileChunk(at, n, filePos, entry->blockIds, nullptr);
                r != api::kOk)
                return RW_ERROR(r);
        }
        filePos += n;
    }
    return runs.Bad() ? RW_ERROR(api::kErrBadData) : api::kOk;
}

// Collects the allocated clusters of each 16-cluster unit in chain and hands complete units to
// RestoreCmpFileChunk. Units have to be handled whole, because each is compressed as one piece.
Result UFileTree::RestoreCompressedFile(SFileList* entry) {
    if (entry == nullptr || entry->dataRun == nullptr || sectorsPerCluster == 0)
        return RW_ERROR(api::kErrInvalid);
    // Every unit that holds a byte of the file, the last one counted whole.
    const uint64_t fileClusters = (entry->sectors + sectorsPerCluster - 1) / sectorsPerCluster;
    const uint64_t units = (fileClusters + kUnitClusters - 1) / kUnitClusters;
    SClusterChain chain[kChainEntries] = {};
    uint32_t entries = 0;
    uint64_t unit = 0;
    uint64_t counted = 0;  // clusters of the current unit passed
    auto finishUnit = [&]() -> Result {
        Result r = api::kOk;
        // A unit with no allocated clusters is a hole and is not written.
        if (entries > 0) {
            r = RestoreCmpFileChunk(chain, entries, static_cast<uint32_t>(unit * kUnitClusters),
                                    entry->blockIds, entry->validSize);
        }
        entries = 0;
        counted = 0;
        ++unit;
        return r;
    };
    RunCursor runs(entry->dataRun);
    SClusterRun run{};
    while (unit < units && runs.Next(&run)) {
        uint64_t lcn = run.lcn;
        uint64_t left = run.length;
        while (left > 0 && unit < units) {
            // Cuts runs at unit ends: with 4 clusters counted, a run of 40 is split into 12, 16
            // and 12.
            const uint64_t n = std::min(left, kUnitClusters - counted);
            if (run.lcn != kNoCluster) {
                if (totalClusters != 0 && (lcn >= totalClusters || n > totalClusters - lcn))
                    return RW_ERROR(api::kErrBadData);
                if (entries == kChainEntries)
                    return RW_ERROR(api::kErrBadData);
                chain[entries++] = {static_cast<uint32_t>(lcn), static_cast<uint32_t>(n)};
                lcn += n;
            }
            // Holes count towards the unit but add no chain entry; the missing clusters later mark
            // the unit as compressed.
            counted += n;
            left -= n;
            if (counted == kUnitClusters) {
                if (Result r = finishUnit(); r != api::kOk)
                    return RW_ERROR(r);
            }
        }
    }
    if (runs.Bad())
        return RW_ERROR(api::kErrBadData);
    // Runs that end inside the last unit: the rest of it is sparse.
    if (counted > 0 && unit < units) {
        if (Result r = finishUnit(); r != api::kOk)
            return RW_ERROR(r);
    }
    return api::kOk;
}

// Writes one unit to the clusters in chain. The number of clusters decides the form: all 16 take
// the plain bytes, fewer take compressed data that must fit into them.
Result UFileTree::RestoreCmpFileChunk(SClusterChain* chain, uint32_t entries, uint32_t unitCluster,
                                      const FAttrBlockId* ids, uint64_t validSize) {
    const uint64_t ss = sectorSize;
    const uint64_t bs = dedupBlockSize;
    if (chain == nullptr || entries == 0 || entries > kChainEntries || ss == 0 || bs == 0 ||
        clusterSize == 0)
        return RW_ERROR(api::kErrInvalid);
    const uint64_t unitBytes = kUnitClusters * clusterSize;
    // A unit lies inside one block (units of 64 KiB at most, blocks a
    // multiple of them).
    if (unitBytes > bs || bs % unitBytes != 0)
        return RW_ERROR(api::kErrNotSupported);
    if (cmpBuffer == nullptr || cmpWorkspace == nullptr)
        return RW_ERROR(api::kErrNoMemory);
    const uint64_t perBlock = bs / ss;
    const uint64_t s = uint64_t{unitCluster} * sectorsPerCluster;
    const uint64_t blockStart = s / perBlock * perBlock;
    const uint8_t* block = nullptr;
    api::BlockID id{};
    bool have = false;
    for (IdCursor cur(ids); cur.Valid(); cur.Advance()) {
        const uint64_t at = cur.Get().Offset512() * 512 / ss;
        if (at == blockStart) {
            id = cur.Get();
            have = id.Length512() > 0;
            break;
        }
        // Ids are in file order, so a later offset means that this block has none.
        if (at > blockStart)
            break;
    }
    if (have) {
        char* data = nullptr;
        if (Result r = GetDedupBlock(&id, &data, 1); r != api::kOk)
            return RW_ERROR(r);
        block = reinterpret_cast<uint8_t*>(data);
    } else {
        std::memset(workBuf, 0, bs);
        block = workBuf;
    }
    const uint8_t* plain = block + (s - blockStart) * ss;
    const uint64_t unitPos = uint64_t{unitCluster} * clusterSize;
    // Bytes past the valid size are not compressed: with validSize 100000 and a 64 KiB unit at
    // 65536, valid is 34464.
    const uint64_t valid = validSize > unitPos ? std::min(unitBytes, validSize - unitPos) : 0;
    uint64_t allocated = 0;
    for (uint32_t i = 0; i < entries; ++i)
        allocated += uint64_t{chain[i].count} * clusterSize;
    // More would overrun cmpBuffer when the pieces are written below.
    if (allocated > unitBytes)
        return RW_ERROR(api::kErrBadData);
    uint64_t result = 0;
    if (allocated == unitBytes) {
        std::memcpy(cmpBuffer, plain, unitBytes);
        result = unitBytes;
    } else {
        // A unit with fewer clusters than 16 is read back as compressed data:
        // what goes there must be compressed and fit, or the restore fails.
        bool fits = false;
        for (uint32_t method = 1; method <= 2 && !fits; ++method) {
            uint32_t produced = 0;
            const int32_t rc =
                VOZD::NtfsCompressBuffer(mm, method, plain, static_cast<uint32_t>(valid), cmpBuffer,
                                         static_cast<uint32_t>(unitBytes), &produced, cmpWorkspace);
            // All zeros (1) keeps its compressed form too: a bare zero
            // chunk header is not read back as zeros by every reader.
            if (rc >= 0 && produced <= allocated) {
                result = produced;
                fits = true;
            } else if (method == 2) {
                if (log != nullptr)
                    log->Trace(kTraceWarn, 0,
                               "ERROR compressed size too big data=0x%lx  cmp=0x%lx vs cls=0x%lx",
                               static_cast<unsigned long>(valid),
                               static_cast<unsigned long>(rc >= 0 ? produced : unitBytes),
                               static_cast<unsigned long>(allocated));
                return RW_ERROR(api::kErrBadData);
            }
        }
    }
    // The clusters are written in full, so bytes behind the data must not keep remains of an
    // earlier unit.
    std::memset(cmpBuffer + result, 0, unitBytes - result);
    uint64_t done = 0;
    // The chain is in file order, and cmpBuffer is dealt out piece by piece: entries of 3 and 2
    // clusters take its first 3 clusters and then the next 2.
    for (uint32_t i = 0; i < entries; ++i) {
        const uint64_t n = uint64_t{chain[i].count} * sectorsPerCluster;
        const uint64_t at = uint64_t{chain[i].cluster} * sectorsPerCluster + reservedSectors;
        if (Result r = CacheWriteSectors(at, cmpBuffer + done * ss, n); r != api::kOk)
            return RW_ERROR(r);
        done += n;
        if (msg != nullptr) {
            msg->StepIt(n);
            if (msg->IsBreak(false)) {
                if (log != nullptr)
                    log->Trace(kTraceWarn, 0, "IsBreak()");
                return api::kErrCancelled;
            }
        }
    }
    return api::kOk;
}

// --- Write cache and its writer ---------------------------------------------------

Result UFileTree::HandOverCache() {
    // A writer that has ended takes nothing more: its error stands.
    auto ended = [&]() -> Result {
        const Result e = workerError.load();
        // Without a stored error the result is kErrFailed, so that an ended writer is never taken
        // for success.
        return e != api::kOk ? e : api::kErrFailed;
    };
    // Has to be asked before the wait, since an ended writer gives readyEvent only once and a
    // second wait would never return.
    if (workerState.load() == 0)
        return ended();
    readyEvent->Wait(api::kWaitForever);
    if (workerError.load() != api::kOk || workerState.load() == 0)
        return ended();
    // After readyEvent the writer is done with the spare cache and leaves it alone until goEvent.
    // The full cache becomes the spare one, and ioDevice must follow the new protDevice.
    std::swap(protDevice, spareCache);
    ioDevice = protDevice;
    goEvent->Set();
    return api::kOk;
}

// Writes through the cache and saves the cache when it is full. A call with sectors 0 and no data
// writes nothing and forces the save, which ends the pass.
Result UFileTree::CacheWriteSectors(const uint64_t& sector, const void* data, uint64_t sectors) {
    const uint64_t ss = sectorSize;
    if (sectors > 0) {
        api::IDeviceRWBlock* to =
            protDevice != nullptr ? static_cast<api::IDeviceRWBlock*>(protDevice) : ioDevice;
        if (to == nullptr || ss == 0)
            return RW_ERROR(api::kErrInvalid);
        if (Result r = to->WriteBytes(sector * ss, data, static_cast<size_t>(sectors * ss), 0);
            r != api::kOk)
            return RW_ERROR(r);
    }
    if (protDevice == nullptr)
        return api::kOk;
    if (sectors != 0 && protDevice->GetSavedList()->GetUsedSize(false) < kFullCache)
        return api::kOk;
    // With a writer the caches change places and this thread goes on; without one the save happens
    // here and holds up the restore.
    if (dedupWorker != nullptr && spareCache != nullptr) {
        if (Result r = HandOverCache(); r != api::kOk)
            return RW_ERROR(r);
        return api::kOk;
    }
    SaveBList* saved = protDevice->GetSavedList();
    if (Result r = saved->SaveBuffers(device, dedupBlockSize + kFullCache, false); r != api::kOk)
        return RW_ERROR(r);
    if (Result r = saved->Reinit(); r != api::kOk)
        return RW_ERROR(r);
    return api::kOk;
}

int UFileTree::s_SRedupProcRw(void* tree) {
    if (tree == nullptr)
        return static_cast<int>(api::kErrInvalid);
    return static_cast<int>(static_cast<UFileTree*>(tree)->SRedupProcRw());
}

// Same handshake as SDedupProcRw, with spareCache as the work item: idle, readyEvent, goEvent,
// save. A failure ends the loop and is passed on through workerError alone; the returned value is
// kOk even then.
Result UFileTree::SRedupProcRw() {
    if (log != nullptr)
        log->Trace(kTraceStep, 4, "SRedupProcRw");
    for (;;) {
        workerState.store(2);
        readyEvent->Set();
        goEvent->Wait(api::kWaitForever);
        CProtectedRWBlock* full = spareCache;
        if (full == nullptr)
            break;
        workerState.store(3);
        SaveBList* saved = full->GetSavedList();
        Result r = saved->SaveBuffers(device, dedupBlockSize + kFullCache, false);
        if (r == api::kOk)
            r = saved->Reinit();
        // Stored before the next readyEvent, where HandOverCache and DeleteDThread wait for it.
        workerError.store(r);
        if (r != api::kOk) {
            if (log != nullptr)
                log->Trace(kTraceWarn, 0, "SRedupProcRw error %x", static_cast<unsigned>(r));
            break;
        }
    }
    if (log != nullptr)
        log->Trace(kTraceStep, 4, "~SRedupProcRw");
    workerState.store(0);
    readyEvent->Set();
    return api::kOk;
}

// --- The restore pass ---------------------------------------------------------------

Result UFileTree::FBDedupRestoreVolume(api::IFileBlockDedupServer* server, uint32_t flagMask) {
    if (log != nullptr)
        log->Trace(kTraceStep, 2, "FBDedupRestoreVolume");
    // Goes first because it drops any spare cache and old buffers before the pass creates its own.
    if (Result r = InitDedup(server); r != api::kOk)
        return RW_ERROR(r);
    if (device == nullptr || sectorSize == 0)
        return RW_ERROR(api::kErrInvalid);
    const int64_t t0 = Now();
    if (dedupList == nullptr) {
        void* listMem = mm->Malloc(sizeof(SDedupList), 1u);
        if (listMem == nullptr)
            return RW_ERROR(api::kErrNoMemory);
        dedupList = new (listMem) SDedupList(mm, log);
    }
    dedupList->Clear();
    uint64_t total = 0;
    // flagMask chooses the entries, with 0 standing for kObjDeduped; total then sets the length of
    // the progress bar.
    if (Result r = CreateSortedDedupList(total, flagMask != 0 ? flagMask : kObjDeduped, false);
        r != api::kOk)
        return RW_ERROR(r);
    if (msg != nullptr)
        msg->NewProgress(0x8000010E, total, "%s", "Restore deduplicated files...");
    // A write cache the tree already has stays its own; one made here goes
    // with the pass.
    CProtectedRWBlock* const ownCache = protDevice;
    api::IDeviceRWBlock* const ownIo = ioDevice;
    if (protDevice == nullptr) {
        auto* p = api::MemNew<CProtectedRWBlock>(mm, mm, log, device, nullptr, true);
        if (p == nullptr)
            return RW_ERROR(api::kErrNoMemory);
        p->SetOwnedByFactory();
        if (!p->IsValid()) {
            p->Destroy();
            return RW_ERROR(api::kErrNoMemory);
        }
        protDevice = p;
    }
    ioDevice = protDevice;
    if (threadFactory == nullptr && iface != nullptr)
        threadFactory = iface->Query<api::IThreadFactory>(api::kSvcThreadFactory);
    // The writer leaves once its spare cache is gone.
    releaseSpareCache = [](UFileTree* t) {
        // Called by DeleteDThread between its wait and goEvent, when the writer does not touch
        // spareCache.
        if (t->spareCache != nullptr) {
            t->spareCache->Destroy();
            t->spareCache = nullptr;
        }
    };
    // The writer swaps caches: only over caches of the pass's own.
    Result r = ownCache == nullptr ? CreateDThread(&UFileTree::s_SRedupProcRw) : api::kOk;
    // The thread is already running, but reads spareCache only after the first goEvent, so the
    // cache can still be created here.
    if (r == api::kOk && workerState.load() != 0) {
        auto* p = api::MemNew<CProtectedRWBlock>(mm, mm, log, device, nullptr, true);
        if (p != nullptr) {
            p->SetOwnedByFactory();
            if (!p->IsValid()) {
                p->Destroy();
                p = nullptr;
            }
        }
        spareCache = p;
        // Not returned at once: the thread must still be joined and the caches freed below.
        if (p == nullptr)
            r = RW_ERROR(api::kErrNoMemory);
    }
    restoreEntry = dedupList->First();
    restoreRecord = restoreEntry != nullptr ? restoreEntry->blockIds : nullptr;
    restoreIndex = 0;
    aheadEntries = 0;
    doneEntries = 0;
    for (SFileList* e = dedupList->First(); r == api::kOk && e != nullptr; e = dedupList->Next(e)) {
        SFileInfo* info = e->node != nullptr ? e->node->info : nullptr;
        // The list may have been chosen by another flag, so deduplicated files with data are
        // picked out once more.
        if (info != nullptr && (info->flags & kObjDeduped) != 0 && e->dataRun != nullptr) {
            r = (info->attr & kAttrCompressed) != 0 ? RestoreCompressedFile(e) : RestoreFile(e);
            if (r != api::kOk)
                break;
            ++processedFiles;
        }
        // Counts skipped entries too, because nextEntry compares it with the read-ahead's place in
        // the list.
        ++doneEntries;
    }
    if (r == api::kOk) {
        // Forces out what is still cached; with a writer, DeleteDThread below waits for that save.
        r = CacheWriteSectors(0, nullptr, 0);
        if (statRec != nullptr)
            statRec->t_create = SecondsSince(t0);
        if (log != nullptr)
            log->Trace(kTraceSummary, 4, "DEDUP restored %lu",
                       static_cast<unsigned long>(processedFiles));
    }
    // Runs on errors too, and before any cache is freed, as the writer may still be using one. An
    // error in the last save appears only here.
    const Result w = DeleteDThread();
    if (r == api::kOk && w != api::kOk)
        r = w;
    // Still there if the writer had ended by itself, for then DeleteDThread does not call
    // releaseSpareCache.
    if (spareCache != nullptr) {
        spareCache->Destroy();
        spareCache = nullptr;
    }
    releaseSpareCache = nullptr;
    restoreEntry = nullptr;
    restoreRecord = nullptr;
    dedupList->Clear();
    // The write cache made here goes with the pass: later reads of the
    // target see what it wrote.
    if (ownCache == nullptr && protDevice != nullptr) {
        // The two caches may have changed places since they were made, so whichever is protDevice
        // now is freed.
        protDevice->Destroy();
        protDevice = nullptr;
        ioDevice = ownIo;
    }
    return r != api::kOk ? RW_ERROR(r) : api::kOk;
}

// --- Data written through the file-system library -------------------------------------

Result UFileTree::DirectRestoreData(SNodeParsed*, VOZD::CFile* target, FAttrBlockId* ids,
                                    uint64_t size) {
    if (target == nullptr)
        return UFT_ERROR(api::kErrInvalid);
    auto* server = static_cast<api::IFileBlockDedupServer*>(dedupServer);
    if (server == nullptr)
        return UFT_ERROR(api::kErrNotSupported);
    if (!restoreReady) {
        if (Result r = InitDedup(server); r != api::kOk)
            return UFT_ERROR(r);
    }
    const uint64_t bs = dedupBlockSize;
    auto write = [&](uint64_t at, const uint8_t* data, uint64_t n) -> Result {
        size_t done = 0;
        Result r = target->Write(at, &done, data, static_cast<size_t>(n));
        if (r == api::kOk && done != n)
            r = api::kEngWrite;
        return r;
    };
    uint64_t p = 0;
    // p is how far the file has been written; it only grows, so the target is written without gaps
    // from 0 to size.
    for (IdCursor cur(ids); cur.Valid() && p < size;) {
        const api::BlockID id = cur.Get();
        const uint64_t at = id.Offset512() * 512;
        if (at < p) {
            // Out of order or repeated: its place is written already.
            cur.Advance();
            continue;
        }
        uint64_t piece = std::min(size - p, bs);
        const uint8_t* data = nullptr;
        // The cursor is not moved on here. After a gap the same id comes up again with p at its
        // place, and an id without stored length falls behind p and is dropped by the test above.
        // With 64 KiB blocks, p at 65536 and an id at 196608, two blocks of zeros come first.
        if (p < at || id.Length512() == 0) {
            if (p < at)
                piece = std::min(piece, at - p);
            std::memset(workBuf, 0, piece);
            data = workBuf;
        } else {
            api::BlockID run[kCacheSlots];
            // The ids that follow in the record go along, so that one request can serve the next
            // blocks as well.
            const uint32_t n = cur.Copy(run, kCacheSlots);
            char* block = nullptr;
            if (Result r = GetDedupBlock(run, &block, n); r != api::kOk)
                return UFT_ERROR(r);
            data = reinterpret_cast<uint8_t*>(block);
            cur.Advance();
        }
        if (Result r = write(p, data, piece); r != api::kOk)
            return UFT_ERROR(r);
        p += piece;
    }
    // Cleared once for the largest piece, since the loop only reads it. With 64 KiB blocks, 65536
    // of 200000 bytes written leaves pieces of 65536, 65536 and 3392.
    if (p < size)
        std::memset(workBuf, 0, std::min<uint64_t>(bs, size - p));
    while (p < size) {
        const uint64_t piece = std::min(size - p, bs);
        if (Result r = write(p, workBuf, piece); r != api::kOk)
            return UFT_ERROR(r);
        p += piece;
    }
    return api::kOk;
}

// --- Entries --------------------------------------------------------------------------

namespace {

// Removes the dedup index file a deduplicated copy carries: looked for on a
// read-only mount, and only when it is there mounted writable to delete it.
void DeleteDedupIndex(EntryFrame& frame, api::IDeviceRWBlock* target, uint64_t fsType) {
    const uint64_t mask = fsType != 0 ? fsType : kFsProbeMask;
    bool found = false;
    {
        // The inner scope ends the read-only mount before the writable one begins.
        CRoRWBlock readOnly(target);
        VOZD::CVOZD volume(frame.Mm(), frame.Registry());
        api::IDeviceRWBlock* devices[1] = {&readOnly};
        uint64_t type = 0, status = 0;
        if (volume.Init(devices, 1, mask, &type, 0, &status) == api::kOk) {
            uint32_t attr = 0, attr2 = 0;
            found = volume.GetAttr(1, kDedupIndexName, &attr, &attr2) == api::kOk;
        }
        volume.Dtor();
    }
    if (!found)
        return;
    VOZD::CVOZD volume(frame.Mm(), frame.Registry());
    api::IDeviceRWBlock* devices[1] = {target};
    uint64_t type = 0, status = 0;
    if (volume.Init(devices, 1, mask, &type, 0, &status) == api::kOk) {
        // Read-only, hidden and system: cleared first so that any driver deletes it.
        volume.SetAttr(1, kDedupIndexName, 0x20);
        // Failures are not passed on: the restore goes on with the file still in place.
        if (volume.Unlink(1, kDedupIndexName) == api::kOk)
            frame.Trace("Deleted %s", kDedupIndexName);
        volume.FlushAll();
    }
    volume.Dtor();
}

}  // namespace

// Copies the volume first, then fills in the deduplicated data on the copy. The trees are
// destroyed at the end whatever happened in body; when a tree passes from one pointer to another
// the old one is nulled, so that none is destroyed twice.
Result ITE_FBDedupRestoreVolume(api::IInterface* services, api::IDeviceRWBlock* source,
                                api::IIndexFile* compareIndex, api::IIndexFile* sourceIndex,
                                api::IDeviceRWBlock* target, uint32_t flags, uint8_t nameKind,
                                const void* excludeList) {
    if (services == nullptr || target == nullptr || source == nullptr || sourceIndex == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    api::ILog* log = frame.Log();
    auto* server = frame.Service<api::IFileBlockDedupServer>(api::kSvcDedupServer);
    if (server == nullptr)
        return RW_ERROR(api::kErrInvalid);
    frame.Trace("ITE_FBDedupRestoreVolume");
    api::IMemoryManager* mm = frame.Mm();
    UFileTree* targetTree = ITE_GetFileTree(mm, services);
    if (targetTree == nullptr)
        return RW_ERROR(api::kErrNoMemory);
    UFileTree* indexTree = nullptr;
    UFileTree* work = nullptr;
    auto body = [&]() -> Result {
        if (Result r = targetTree->Init(target, nullptr, false); r != api::kOk)
            return r;
        indexTree = ITE_GetFileTree(mm, services);
        if (indexTree == nullptr)
            return api::kErrNoMemory;
        FTreeStat stat{};
        if (Result r = indexTree->LoadIndexFile(sourceIndex, 2); r != api::kOk)
            return r;
        if (Result r = indexTree->GetStat(&stat); r != api::kOk)
            return r;
        uint32_t resized = 0;
        {
            CCopyMoveVolume engine(mm, services, log);
            if (Result r = engine.SimpleCopy(indexTree, source, target, (flags & kRestoreFit) != 0,
                                             false, &resized);
                r != api::kOk)
                return r;
        }
        if (log != nullptr)
            log->Trace(kTraceStep, 4, "fResized=0x%d", static_cast<int>(resized));
        // A list of UTF-16 names ends at a 16-bit zero, of UTF-8 names at a byte.
        const bool excludes = excludeList != nullptr &&
                              (nameKind == 2 ? *static_cast<const uint16_t*>(excludeList) != 0
                                             : *static_cast<const uint8_t*>(excludeList) != 0);
        // After a resize or with excluded names, the index is not relied on for the layout of the
        // copy: the target is scanned and the block ids are brought over from the index tree.
        if (resized != 0 || excludes) {
            if (Result r = targetTree->ScanFS(0x4FB, nameKind, excludeList, nullptr); r != api::kOk)
                return r;
            if (Result r = targetTree->CopyBlockIds(indexTree, false); r != api::kOk)
                return r;
            indexTree->Destroy();
            indexTree = nullptr;
            work = targetTree;
            targetTree = nullptr;
        } else {
            if (log != nullptr)
                log->Trace(kTraceStep, 4, "Use prev tree");
            targetTree->Destroy();
            targetTree = nullptr;
            if (Result r = indexTree->Init(target, nullptr, false); r != api::kOk)
                return r;
            work = indexTree;
            indexTree = nullptr;
        }
        if (Result r = work->GetStat(&stat); r != api::kOk)
            return r;
        uint32_t mask = kObjDeduped;
        // With an index to compare with, the entries marked by MarkDiffDedupData are chosen;
        // without one, the deduplicated files.
        if (compareIndex != nullptr) {
            UFileTree* compare = ITE_GetFileTree(mm, services);
            if (compare == nullptr)
                return api::kErrNoMemory;
            Result r = compare->LoadIndexFile(compareIndex, 2);
            if (r == api::kOk)
                r = work->MarkDiffDedupData(compare);
            compare->Destroy();
            if (r != api::kOk)
                return r;
            mask = kObjSelected;
        }
        // The working tree has not mounted the target: the file goes by a
        // mount of its own.
        work->CloseVozd(true);
        // Both mounts made in there are closed again before clusters are written directly to the
        // target.
        DeleteDedupIndex(frame, target, stat.fsType);
        return work->FBDedupRestoreVolume(server, mask);
    };
    Result r = frame.RunWithBar("Restoring Deduplicated Volume...", body);
    if (work != nullptr)
        work->Destroy();
    if (indexTree != nullptr)
        indexTree->Destroy();
    if (targetTree != nullptr)
        targetTree->Destroy();
    return r != api::kOk ? RW_ERROR(r) : api::kOk;
}

// Restores chosen files through a mounted file system rather than by clusters: into a new tree,
// or, when both bits of 0x300 are set, against a scan of what the target already holds.
Result ITE_FBDedupRestoreFiles(api::IInterface* services, api::IDeviceRWBlock* source,
                               api::IIndexFile* sourceIndex, VOZD::CFileSystem* fileSystem,
                               uint32_t flags, uint8_t nameKind, const void* list1,
                               const void* list2, const void* list3, const void* excludeList,
                               uint64_t, RestoreFilesCallback) {
    if (services == nullptr || sourceIndex == nullptr || fileSystem == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    api::ILog* log = frame.Log();
    auto* server = frame.Service<api::IFileBlockDedupServer>(api::kSvcDedupServer);
    if (server == nullptr || frame.Service<api::ITime>(api::kSvcTime) == nullptr)
        return RW_ERROR(api::kErrInvalid);
    // The 0x300 bits become the low two bits of options, and flag 0x2000 works inverted: flags
    // 0x300 give 0x4000023, flags 0x2300 give 0x4000003.
    const uint32_t mode = flags & 0x300;
    uint64_t options = 0x4000000 | (mode >> 8);
    options = (options | ((flags >> 8) & 0x70)) ^ 0x20;
    api::IMemoryManager* mm = frame.Mm();
    UFileTree* indexTree = ITE_GetFileTree(mm, services);
    UFileTree* targetTree = ITE_GetFileTree(mm, services);
    if (indexTree == nullptr || targetTree == nullptr) {
        if (indexTree != nullptr)
            indexTree->Destroy();
        if (targetTree != nullptr)
            targetTree->Destroy();
        return RW_ERROR(api::kErrNoMemory);
    }
    frame.Trace("ITE_FBDedupRestoreFiles f=0x%x", flags);
    VOZD::CVOZD lent(mm, services);
    bool attached = false;
    auto body = [&]() -> Result {
        if (source != nullptr) {
            if (Result r = indexTree->Init(source, nullptr, true); r != api::kOk)
                return r;
            if (Result r = indexTree->OpenVozd(nullptr, true); r != api::kOk)
                return r;
        }
        FTreeStat stat{};
        if (Result r = indexTree->LoadIndexFile(sourceIndex, 2); r != api::kOk)
            return r;
        if (Result r = indexTree->DelExcludeList(nameKind, excludeList, false); r != api::kOk)
            return r;
        if (Result r = indexTree->GetStat(&stat); r != api::kOk)
            return r;
        const int64_t t0 = indexTree->time != nullptr ? indexTree->time->Time() : 0;
        // Gives the tree its server and buffers before files are written, since DirectRestoreData
        // needs both.
        if (Result r = indexTree->InitDedup(server); r != api::kOk)
            return r;
        Result r;
        if (mode == 0x300) {
            // The caller's file system is only borrowed, and attached makes sure that Detach
            // matches a successful Attach.
            r = lent.Attach(fileSystem);
            if (r != api::kOk)
                return r;
            attached = true;
            r = targetTree->OpenVozd(&lent, false);
            if (r == api::kOk)
                r = targetTree->ScanFS(0x10003D, nameKind, excludeList, nullptr);
            if (r == api::kOk)
                r = targetTree->GetStat(&stat);
            if (r == api::kOk)
                r = indexTree->SyncSubdirs(targetTree, options, nameKind, list1, list2, list3);
        } else {
            r = indexTree->CreateFileTree(fileSystem, options, nameKind, list1, list2, list3);
        }
        const int64_t t1 = indexTree->time != nullptr ? indexTree->time->Time() : 0;
        if (log != nullptr)
            log->Trace(kTraceStep, 4, "Time: create_tree=%d",
                       static_cast<int>(t1 > t0 ? (t1 - t0) / 10000000 : 0));
        return r;
    };
    Result r = frame.RunWithBar("Restoring Selected Deduplicated Files...", body);
    indexTree->Destroy();
    // The target tree may be using lent, so it is closed and destroyed before Detach and Dtor.
    targetTree->CloseVozd(false);
    targetTree->Destroy();
    if (attached)
        lent.Detach();
    lent.Dtor();
    return r != api::kOk ? RW_ERROR(r) : api::kOk;
}

}  // namespace ite
