// File-block dedup of a scanned volume: the files to deduplicate, read in
// the order of their first cluster, cut into dedup blocks that the service
// names and keeps; the ids go into the tree and the data out of its bitmap.
#include <algorithm>
#include <cstring>
#include <new>

#include "core/api/thread.h"
#include "ite/copy_move.h"
#include "ite/dedup.h"
#include "ite/index_file.h"
#include "ite/ite_frame.h"
#include "ite/rw_views.h"
#include "ite/ufile_tree.h"
#include "itedev/protected_rwblock.h"
#include "vozd/api/dedup_server.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/facade/vozd.h"

namespace ite {

namespace {

constexpr const char* kUnit = "stratakit/ite/src/core/dedup_rw";
// The macro expands to a call that uses a plain `log`, so a function that uses it needs a member,
// parameter or local of that name in scope; SaveIndexIntoTarget and the entry functions declare
// one for this reason.
#define DD_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

// A compressed file is read and unpacked in units of this many clusters; with 4 KiB clusters a
// unit is 65536 bytes.
constexpr uint64_t kUnitClusters = 16;
// AppendBlockIds splits a file's ids into records of at most this many, and FBDedupQueryBlocks
// sizes its stack array by the same constant, so both must change together.
constexpr uint32_t kBlockIdsPerRecord = 64;

// Volumes of these types read their data in 16 KiB steps.
bool RoundsTo16K(uint64_t type) {
    // The type is tested as a bit mask, not compared for equality, so other bits set beside
    // kFsRefs1 do not matter.
    return (type & kFsRefs1) != 0;
}

}  // namespace

// --- The list -------------------------------------------------------------------

SDedupList::SDedupList(api::IMemoryManager* mm, api::ILog* log) : m_mm(mm), m_log(log) {
    // The list is a ring closed through m_head, which holds no file. An empty list points at
    // itself, so linking the first entry needs no special case and a walk ends on reaching
    // &m_head.
    m_head.next = m_head.prev = &m_head;
}

// Copies the entry into chunk memory and links it in ascending order of firstCluster, so the
// caller may pass a local. Entries with the same firstCluster keep the order in which they were
// added.
Result SDedupList::AddChain(const SFileList* entry) {
    // Entries leave the list only in Clear, so a count that is a multiple of kChunkEntries means
    // the current chunk is full, or that there is none yet.
    if (m_count % kChunkEntries == 0) {
        void* chunk = m_mm->Malloc(kChunkBytes, 1u);
        if (chunk == nullptr)
            return api::kErrNoMemory;
        // The first bytes of a chunk hold the pointer to the chunk before it. Clear follows this
        // chain to free them all, and entries therefore start at byte 8.
        std::memcpy(chunk, &m_chunk, sizeof(void*));
        m_chunk = chunk;
        ++m_chunks;
    }
    // From the last index slot below the key, the first entry above it.
    SFileList* at = m_head.next;
    // The index is first built when the count reaches kIndexSlots; before that the slots are unset
    // and the search walks from the head.
    if (m_count >= kIndexSlots) {
        uint32_t lo = 0, hi = kIndexSlots;
        // Finds the first slot whose cluster is not below the key. The slot before it is strictly
        // below, so the walk starts ahead of any equal entries. Entries added since the last
        // rebuild are missing from the index, which costs a longer walk but does not spoil the
        // order.
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            if (m_index[mid]->firstCluster < entry->firstCluster)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo > 0)
            at = m_index[lo - 1];
    }
    // The <= steps over equal keys, so a new entry lands behind them: adding 20 to 10, 20, 30 puts
    // it between the old 20 and 30.
    while (at != &m_head && at->firstCluster <= entry->firstCluster)
        at = at->next;
    auto* slot = reinterpret_cast<SFileList*>(static_cast<uint8_t*>(m_chunk) + 8) +
                 (m_count % kChunkEntries);
    *slot = *entry;
    // at->prev is needed for both the new entry and its left neighbour, so it is overwritten last.
    slot->next = at;
    slot->prev = at->prev;
    at->prev->next = slot;
    at->prev = slot;
    ++m_count;
    // A rebuild walks the list, so it is done once per kIndexSlots additions instead of after each
    // one.
    if (m_count % kIndexSlots == 0)
        RebuildIndex();
    return api::kOk;
}

// Spreads the slots evenly over the list. AddChain calls this when the count is a multiple of
// kIndexSlots, so the step is exact: with three times as many entries as slots, the slots point at
// entries 0, 3, 6 and so on.
void SDedupList::RebuildIndex() {
    const uint32_t step = m_count / kIndexSlots;
    SFileList* e = m_head.next;
    for (uint32_t i = 0, pos = 0; i < kIndexSlots; ++i) {
        while (pos < i * step) {
            e = e->next;
            ++pos;
        }
        m_index[i] = e;
    }
}

// Gives back all chunks and returns the list to its empty state. The entries live inside the
// chunks, so pointers from First or Next are dead afterwards.
void SDedupList::Clear() {
    if (m_log != nullptr && m_chunks != 0)
        m_log->Trace(kTraceSummary, 4, "SDedupList count=%d num=%d size=%lu",
                     static_cast<int>(m_count), static_cast<int>(m_chunks),
                     static_cast<unsigned long>(uint64_t{m_chunks} * kChunkBytes));
    while (m_chunk != nullptr) {
        void* previous = nullptr;
        // The link sits in the memory about to be freed, so it is read out first.
        std::memcpy(&previous, m_chunk, sizeof(void*));
        m_mm->Free(m_chunk);
        m_chunk = previous;
    }
    m_chunks = 0;
    m_count = 0;
    m_head.next = m_head.prev = &m_head;
    // Slots still pointing into freed chunks must not survive; the index counts as valid again
    // only after the next rebuild.
    std::memset(m_index, 0, sizeof m_index);
}

// Verifies back links, ascending order and the entry count without changing anything.
bool SDedupList::Check() const {
    uint32_t n = 0;
    const SFileList* prev = &m_head;
    for (const SFileList* e = m_head.next; e != &m_head; e = e->next) {
        // The count is tested inside the loop so that a damaged chain which never returns to the
        // head still ends the walk.
        if (e->prev != prev || ++n > m_count)
            return false;
        if (prev != &m_head && prev->firstCluster > e->firstCluster)
            return false;
        prev = e;
    }
    return n == m_count && m_head.prev == prev;
}

// Returns the length up to the end of the last 512-byte unit that holds a nonzero byte, or 0 for
// all zeros. It scans from the end: if only byte 1000 of 4096 is set, units 8 to 3 are passed over
// and unit 2 gives 1024. A tail shorter than 512 bytes is not looked at, so callers pass a rounded
// length.
uint64_t GetNotzeroSize(api::IMemoryManager*, const void* data, uint64_t bytes) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (uint64_t unit = bytes / 512; unit > 0; --unit) {
        const uint8_t* u = p + (unit - 1) * 512;
        // If the first byte is zero and each byte equals the one after it, all 512 are zero; this
        // spares a separate zero buffer to compare with.
        if (u[0] != 0 || std::memcmp(u, u + 1, 511) != 0)
            return unit * 512;
    }
    return 0;
}

// --- Marking and the sorted list ---------------------------------------------------

Result UFileTree::MarkFBDedupFiles(uint64_t flags) {
    auto* server = static_cast<api::IFileBlockDedupServer*>(dedupServer);
    // The floor of one sector keeps empty files out even when the service reports a minimum of 0.
    minDedupSize = std::max<uint64_t>(server->GetMinDedupSize(), sectorSize);
    markedFiles = skippedSmall = skippedCompressed = skippedEncrypted = 0;
    return ForEachObject([&](NameNode* node) -> Result {
        SFileInfo* info = node->info;
        // Objects without links, directories, reparse points and files whose ids are already known
        // drop out here without being counted as skipped.
        if (info->links == 0 || (info->attr & (kAttrDirectory | kAttrReparse)) != 0 ||
            (info->flags & (kObjDeduped | kObjIdsCopied)) != 0)
            return api::kOk;
        // Without a FATR_VALID_SIZE record the value stays at the maximum, so the later test
        // against minDedupSize passes and the file size alone decides.
        uint64_t valid = ~uint64_t{0};
        for (SRecordHeader* r = info->firstAttr; r != nullptr; r = r->next) {
            if (r->type == FATR_VALID_SIZE) {
                valid = reinterpret_cast<FAttrValidSize*>(r)->validSize;
                break;
            }
        }
        // The order of the tests decides which counter a file goes to, and it goes to at most one:
        // a small encrypted file counts as encrypted, not as small.
        if ((info->attr & kAttrEncrypted) != 0)
            ++skippedEncrypted;
        else if ((info->attr & kAttrInRecord) != 0 || info->size < minDedupSize)
            ++skippedSmall;
        else if ((flags & kDedupSkipCompressed) != 0 && (info->attr & kAttrCompressed) != 0)
            ++skippedCompressed;
        else if (valid < minDedupSize)
            ++skippedSmall;
        else if ((flags & kDedupHashMarkedOnly) == 0 || (info->flags & kObjHash) != 0) {
            info->flags |= kObjDedupMarked;
            ++markedFiles;
        }
        return api::kOk;
    });
}

Result UFileTree::CreateSortedDedupList(uint64_t& total, uint32_t flagMask, bool hashOnlyPass) {
    return ForEachObject([&](NameNode* node) -> Result {
        SFileInfo* info = node->info;
        if ((info->flags & flagMask) == 0)
            return api::kOk;
        // Zeroed fields matter: blockIds and dataRun being null is how the loop below knows that
        // it has not found them yet.
        SFileList e{};
        e.node = node;
        e.validSize = info->size;
        for (SRecordHeader* r = info->firstAttr; r != nullptr; r = r->next) {
            if (r->type == FATR_BLOCKID && e.blockIds == nullptr)
                e.blockIds = reinterpret_cast<FAttrBlockId*>(r);
            else if (r->type == FATR_VALID_SIZE)
                e.validSize = reinterpret_cast<FAttrValidSize*>(r)->validSize;
            else if (r->type == FATR_DATA_EXT && e.dataRun == nullptr) {
                // The first run with real clusters supplies the sort key, and its record becomes
                // the starting point for ProcessFileBlocks. Leading sparse runs have no place on
                // the disk to sort by.
                const SClusterMap* map = GetAttrClusterMap(r);
                for (uint32_t i = 0; map != nullptr && i < map->count; ++i) {
                    SClusterRun run;
                    std::memcpy(&run, &map->runs[i], sizeof run);
                    if (run.lcn != kNoCluster) {
                        e.firstCluster = run.lcn;
                        e.dataRun = r;
                        break;
                    }
                }
            }
        }
        // A file with no allocated run in its data has nothing to read. A hash-only pass also
        // leaves out files that already carry ids.
        if (e.dataRun == nullptr || (hashOnlyPass && e.blockIds != nullptr))
            return api::kOk;
        // Compressed data is unpacked in whole units, so the length is rounded up to them. With 4
        // KiB clusters of 8 sectors, 70000 valid bytes need 18 clusters, which become 32, or 256
        // sectors.
        if ((info->attr & kAttrCompressed) != 0) {
            uint64_t clusters = (e.validSize + clusterSize - 1) / clusterSize;
            clusters = (clusters + kUnitClusters - 1) / kUnitClusters * kUnitClusters;
            e.sectors = clusters * sectorsPerCluster;
        } else {
            e.sectors = (e.validSize + sectorSize - 1) / sectorSize;
            if (RoundsTo16K(fsType)) {
                // With 512-byte sectors the step is 32, so a file of 33 sectors is listed with 64.
                const uint64_t step = 16384 / sectorSize;
                e.sectors = (e.sectors + step - 1) / step * step;
            }
        }
        if (Result r = dedupList->AddChain(&e); r != api::kOk)
            return DD_ERROR(r);
        // The sum is in sectors, after rounding; FBDedupVolumeProcess hands it to the progress
        // display as the full amount.
        total += e.sectors;
        return api::kOk;
    });
}

// Callback for MarkPath that takes back the mark set by MarkFBDedupFiles. Clearing the flag also
// keeps the counters right: a file reached again through another name no longer has the mark and
// is not counted twice.
Result UFileTree::s_ExcludeDedupFile(UFileTree* tree, SFileName* name) {
    if (tree == nullptr || name == nullptr)
        return api::kErrInvalid;
    if ((name->nameFlags & kNameExcluded) != 0)
        return api::kOk;
    SFileInfo* info = name->GetInfo();
    if (info != nullptr && (info->flags & kObjDedupMarked) != 0) {
        info->flags &= static_cast<uint16_t>(~kObjDedupMarked);
        // Guards the unsigned counter against wrapping below zero.
        if (tree->markedFiles != 0)
            --tree->markedFiles;
        ++tree->excludedFromDedup;
    }
    return api::kOk;
}

// --- One file's data into blocks ---------------------------------------------------

Result UFileTree::s_ProcFileBlocks(UFileTree* tree, api::BlockID** cursor, SFileName*,
                                   uint64_t fileOffset, uint64_t bytes, char* data) {
    // ProcessFileBlocks passes 0 bytes when the buffered part lies wholly beyond the valid size;
    // no id is made for it.
    if (bytes == 0)
        return api::kOk;
    const uint64_t bs = tree->dedupBlockSize;
    // The last block may be partial: 70000 bytes with 65536-byte blocks make two, the second
    // holding 4464 bytes.
    const uint64_t blocks = (bytes + bs - 1) / bs;
    api::BlockID* ids = *cursor;
    bool any = false;
    for (uint64_t i = 0; i < blocks; ++i) {
        char* block = data + i * bs;
        uint64_t length = std::min(bs, bytes - i * bs);
        // The rest of the block's slot is zeros: the service sees no stale data.
        std::memset(block + length, 0, bs - length);
        // Rounded up after the zero fill, so the added bytes are known zeros: 4464 becomes 4608.
        // The block size is a multiple of 512, so the result stays within the block's slot.
        length = (length + 511) / 512 * 512;
        std::memset(&ids[i], 0, sizeof ids[i]);
        const uint64_t used = GetNotzeroSize(tree->mm, block, length);
        // Place and length are in 512-byte units, and the length leaves out trailing zeros. A
        // block of zeros gets length 0, which is the sign to drop it below.
        ids[i].SetPlace((fileOffset + i * bs) / 512, static_cast<uint32_t>(used / 512));
        any = any || used != 0;
    }
    // With nothing but zeros the service is not called and the cursor stays put, so the next call
    // uses the same id slots again.
    if (!any)
        return api::kOk;
    auto* server = static_cast<api::IFileBlockDedupServer*>(tree->dedupServer);
    const uint32_t n = static_cast<uint32_t>(blocks);
    // The array is passed before it is compacted, so id i still belongs to the block at data + i *
    // bs, zero-length ones included.
    const Result r =
        tree->hashOnly ? server->CalcBlocks(ids, n, data) : server->PutBlocks(ids, n, data);
    uint64_t kept = 0;
    // Closes the gaps in place: lengths 8, 0, 3 leave two ids. kept never runs ahead of i, so no
    // id is overwritten before it has been looked at.
    for (uint64_t i = 0; i < blocks; ++i) {
        if (ids[i].Length512() != 0)
            ids[kept++] = ids[i];
    }
    *cursor = ids + kept;
    return r;
}

// Streams one file through the buffer and hands each filled part to the callback with its file
// offset. The buffer must hold a whole number of dedup blocks: its first byte then falls on a
// block boundary every time, which keeps the cut into blocks independent of how the file is
// fragmented.
Result UFileTree::ProcessFileBlocks(SFileList* entry, char* buffer, uint64_t bufferBytes,
                                    BlockFn callback, api::BlockID** cursor) {
    SFileInfo* info = entry->node->info;
    const bool compressed = (info->attr & kAttrCompressed) != 0;
    if (log != nullptr)
        log->Trace(kTraceRun, 12, "ProcessFileBlocks id=0x%llx size=0x%llx %s valid=0x%llx",
                   static_cast<unsigned long long>(info->id),
                   static_cast<unsigned long long>(info->size), compressed ? "cmp" : "",
                   static_cast<unsigned long long>(entry->validSize));
    if (entry->dataRun == nullptr)
        return api::kOk;
    SFileName* name = entry->node->fileName;
    const uint64_t bs = dedupBlockSize;
    uint64_t pos = 0;   // sectors of the file taken
    uint64_t fill = 0;  // bytes in the buffer
    auto flush = [&]() -> Result {
        // pos counts what has been taken, so stepping back by fill gives the file offset of the
        // buffer's first byte. With pos 24, 512-byte sectors and fill 8192, start is 4096; a valid
        // size of 10000 then cuts the part to 5904 bytes.
        const uint64_t start = pos * sectorSize - fill;
        const uint64_t bytes =
            entry->validSize > start ? std::min(fill, entry->validSize - start) : 0;
        // Emptied before the callback, after start and bytes have been worked out from it.
        fill = 0;
        return callback(this, cursor, name, start, bytes, buffer);
    };

    if (compressed) {
        // Unit by unit: a unit with sparse clusters holds compressed data.
        const uint64_t unitBytes = kUnitClusters * clusterSize;
        // The loop below adds whole units and tests for an exactly full buffer; a buffer that is
        // not a multiple of the unit would be overrun.
        if (bufferBytes % unitBytes != 0 || clusterSize == 0)
            return DD_ERROR(api::kErrInvalid);
        // Vcn2Lcn needs the complete run map of the file, so the object is parsed before the first
        // unit.
        SNodeParsed parsed(entry->node, info);
        if (Result r = parsed.ParseFull(); r != api::kOk)
            return DD_ERROR(r);
        for (uint64_t unit = 0; pos < entry->sectors; ++unit) {
            uint8_t* out = reinterpret_cast<uint8_t*>(buffer) + fill;
            uint64_t read = 0;
            // Gathers the unit's allocated clusters, which may lie in several runs, and stops at
            // the first hole or unmapped cluster. The number read then tells how the unit is
            // stored.
            while (read < kUnitClusters) {
                const uint64_t vcn = unit * kUnitClusters + read;
                uint32_t lcn = kNoCluster, length = 0;
                if (vcn > kMaxTreeUnits ||
                    parsed.Vcn2Lcn(static_cast<uint32_t>(vcn), &lcn, &length) != api::kOk ||
                    lcn == kNoCluster || length == 0)
                    break;
                // A run may reach beyond this unit; the rest of it is looked up again for the next
                // one.
                const uint64_t n = std::min<uint64_t>(length, kUnitClusters - read);
                if (Result r = ReadFBlocks(uint64_t{lcn} * sectorsPerCluster + reservedSectors,
                                           reinterpret_cast<char*>(out + read * clusterSize),
                                           n * sectorsPerCluster);
                    r != api::kOk)
                    return DD_ERROR(r);
                read += n;
            }
            // No cluster at all means a unit of zeros, and all 16 mean the data is stored plain
            // and is already in place. Anything between is packed data.
            if (read == 0) {
                std::memset(out, 0, unitBytes);
            } else if (read < kUnitClusters) {
                const uint64_t at = unit * unitBytes;
                // A full unit unpacks to unitBytes, the last one only to the valid size: with
                // 70000 valid bytes and 65536-byte units, the second expects 4464.
                uint64_t expect = unitBytes;
                if (entry->validSize < at + unitBytes)
                    expect = entry->validSize > at ? entry->validSize - at : 0;
                uint32_t produced = 0;
                // The packed bytes sit in out, so the result goes to workBuf first and is copied
                // back afterwards.
                const int32_t rc = VOZD::NtfsDeCompressBuffer(
                    mm, workBuf, static_cast<uint32_t>(std::min<uint64_t>(expect, workBufSize)),
                    out, static_cast<uint32_t>(read * clusterSize), &produced);
                // More output than expected, or an expectation larger than workBuf, counts as a
                // read error just like a failure code, so no partly unpacked unit reaches the
                // service.
                if (rc < 0 || produced > expect || expect > workBufSize) {
                    if (log != nullptr)
                        log->Trace(kTracePhase, 0,
                                   "Error uncompress data Id 0x%llx offset=0x%llx size=0x%lx",
                                   static_cast<unsigned long long>(info->id),
                                   static_cast<unsigned long long>(at),
                                   static_cast<unsigned long>(read * clusterSize));
                    return DD_ERROR(api::kErrRead);
                }
                std::memcpy(out, workBuf, produced);
                // The whole slot is filled because fill advances by a full unit, however few bytes
                // were produced.
                std::memset(out + produced, 0, unitBytes - produced);
            }
            fill += unitBytes;
            pos += kUnitClusters * sectorsPerCluster;
            // The last unit triggers a flush too, so nothing is left in the buffer when the loop
            // ends.
            if (fill == bufferBytes || pos >= entry->sectors) {
                if (Result r = flush(); r != api::kOk)
                    return r;
            }
        }
        return api::kOk;
    }

    // Plain files are read run by run, starting at the record found while listing. The runs go on
    // in the FATR_EXT_NEXT records directly behind it, and a record of another type ends the data.
    for (SRecordHeader* rec = entry->dataRun; rec != nullptr && pos < entry->sectors;
         rec = rec->next) {
        if (rec != entry->dataRun && rec->type != FATR_EXT_NEXT)
            break;
        SClusterMap* map = GetAttrClusterMap(rec);
        for (uint32_t i = 0; map != nullptr && i < map->count && pos < entry->sectors; ++i) {
            SClusterRun run;
            std::memcpy(&run, &map->runs[i], sizeof run);
            // Runs cover whole clusters, while the entry's length is in sectors; the last run is
            // cut to what the file needs.
            uint64_t take =
                std::min(uint64_t{run.length} * sectorsPerCluster, entry->sectors - pos);
            if (run.lcn != kNoCluster) {
                uint64_t sector = uint64_t{run.lcn} * sectorsPerCluster + reservedSectors;
                while (take != 0) {
                    // There is room for at least one sector here, because a full buffer is flushed
                    // as soon as it fills. A long run is thus read in several pieces.
                    const uint64_t n = std::min(take, (bufferBytes - fill) / sectorSize);
                    if (Result r = ReadFBlocks(sector, buffer + fill, n); r != api::kOk) {
                        if (log != nullptr)
                            log->Trace(kTraceWarn, 0, "Read error 0x%x sector 0x%llx",
                                       static_cast<unsigned>(r),
                                       static_cast<unsigned long long>(sector));
                        return r;
                    }
                    fill += n * sectorSize;
                    pos += n;
                    sector += n;
                    take -= n;
                    // The end of a run alone causes no flush, so pieces from different places on
                    // the disk are joined in one block.
                    if (fill == bufferBytes || pos == entry->sectors) {
                        if (Result r = flush(); r != api::kOk)
                            return r;
                    }
                }
                continue;
            }
            // A hole: zeros to the next block boundary; whole blocks of it
            // with an empty buffer are never read or hashed.
            uint64_t bytes = take * sectorSize;
            while (bytes != 0) {
                const uint64_t inBlock = (pos * sectorSize) % bs;
                // Skipping is possible only with an empty buffer at a block boundary. It moves pos
                // without fill, and flush would compute a wrong start offset if bytes were still
                // waiting.
                if (fill == 0 && inBlock == 0 && bytes >= bs) {
                    pos += bs / sectorSize;
                    bytes -= bs;
                    continue;
                }
                // With 64 KiB blocks, data up to 10240 and a hole of 184320 bytes, 55296 zeros
                // complete the first block, 65536 bytes are skipped, and the last 63488 are
                // written as zeros.
                const uint64_t n = std::min({bs - inBlock, bytes, bufferBytes - fill});
                std::memset(buffer + fill, 0, n);
                fill += n;
                pos += n / sectorSize;
                bytes -= n;
                // Flushing at a block boundary empties the buffer even when it is not full, which
                // lets the rest of the hole take the skipping path above.
                if (fill == bufferBytes || (pos * sectorSize) % bs == 0 || pos == entry->sectors) {
                    if (Result r = flush(); r != api::kOk)
                        return r;
                }
            }
        }
    }
    // Reached with data when the runs end before the listed number of sectors.
    if (fill != 0)
        return flush();
    return api::kOk;
}

// --- Ids into the tree ---------------------------------------------------------------

Result UFileTree::PrepareIdArray(uint64_t count) {
    // The array only grows and is shared by all files of the pass. Old ids are not carried over,
    // so it is freed before the larger one is requested.
    if (count > idArrayCount) {
        mm->Free(idArray);
        // Set to 0 before the allocation, so that after a failure the count does not promise room
        // behind a null pointer.
        idArrayCount = 0;
        idArray = static_cast<api::BlockID*>(mm->Malloc(count * sizeof(api::BlockID), 1u));
        if (idArray == nullptr)
            return DD_ERROR(api::kErrNoMemory);
        idArrayCount = count;
    }
    std::memset(idArray, 0, idArrayCount * sizeof(api::BlockID));
    return api::kOk;
}

// Adds the ids behind the file's last attribute record, split into records of up to 64: 150 ids
// make records of 64, 64 and 22. With a count of 0 nothing is added.
Result UFileTree::AppendBlockIds(SFileInfo* info, const api::BlockID* ids, uint64_t count) {
    SRecordHeader* last = info->firstAttr;
    while (last != nullptr && last->next != nullptr)
        last = last->next;
    for (uint64_t first = 0; first < count; first += kBlockIdsPerRecord) {
        const uint32_t n =
            static_cast<uint32_t>(std::min<uint64_t>(kBlockIdsPerRecord, count - first));
        auto* rec = reinterpret_cast<FAttrBlockId*>(
            AllocFAttrBuffer(FATR_BLOCKID, n * sizeof(api::BlockID)));
        if (rec == nullptr)
            return DD_ERROR(api::kErrNoMemory);
        rec->count = n;
        // The ids start at byte 20 of the record, an offset FBDedupQueryBlocks relies on. They are
        // copied bytewise because that position need not suit the alignment of BlockID.
        std::memcpy(reinterpret_cast<uint8_t*>(rec) + 20, ids + first, n * sizeof(api::BlockID));
        rec->hdr.next = nullptr;
        if (last == nullptr)
            info->firstAttr = &rec->hdr;
        else
            last->next = &rec->hdr;
        last = &rec->hdr;
    }
    return api::kOk;
}

// Drops what a pass leaves behind, including the list and the prefetch buffers, which the pass
// itself does not free at its end. DeleteDThread comes before the frees, so the thread is shut
// down while the memory still exists.
void UFileTree::ReleaseDedupState() {
    DeleteDThread();
    if (dedupList != nullptr) {
        // The list was built by placement new in memory from mm, so it is destroyed by hand and
        // its memory returned separately.
        dedupList->~SDedupList();
        mm->Free(dedupList);
        dedupList = nullptr;
    }
    for (SPrefetchBuff& b : prefetch) {
        mm->Free(b.data);
        std::memset(&b, 0, sizeof b);
    }
    // These pointed into the prefetch buffers and the list just freed.
    readBuf = fillBuf = nullptr;
    curEntry = nullptr;
    mm->Free(idArray);
    idArray = nullptr;
    idArrayCount = 0;
    mm->Free(dedupFileBuf);
    dedupFileBuf = nullptr;
}

// --- The pass ------------------------------------------------------------------------

Result UFileTree::FBDedupVolumeProcess(uint64_t flags, bool hashOnlyPass) {
    auto* server = static_cast<api::IFileBlockDedupServer*>(dedupServer);
    if (server == nullptr || sectorSize == 0 || sectorsPerCluster == 0)
        return DD_ERROR(api::kErrInvalid);
    if (log != nullptr) {
        log->Trace(kTraceSummary, 4, "FBDedupVolumeProcess f=0x%x fHashOnly=%d",
                   static_cast<unsigned>(flags), hashOnlyPass ? 1 : 0);
        log->Trace(kTraceSummary, 4, "DedupParams: bs=0x%x ms=0x%x", server->GetBlockSize(),
                   server->GetMinDedupSize());
    }
    if (threadFactory == nullptr && iface != nullptr)
        threadFactory = iface->Query<api::IThreadFactory>(api::kSvcThreadFactory);
    hashOnly = hashOnlyPass;
    processedFiles = 0;
    excludedFromDedup = 0;
    dedupBlockSize = server->GetBlockSize();
    // The size must be a multiple of 512 because ids give places in that unit, and of the sector
    // because holes are skipped by whole sectors. The 64 MiB limit also keeps the later casts to
    // 32 bits lossless.
    if (dedupBlockSize == 0 || dedupBlockSize % 512 != 0 || dedupBlockSize % sectorSize != 0 ||
        dedupBlockSize > (64u << 20))
        return DD_ERROR(api::kErrInvalid);
    // NTFS needs blocks of at least 64 KiB; that is one compression unit with 4 KiB clusters, so
    // even a buffer of a single block can hold it.
    if ((fsType & kFsNtfs) != 0 && dedupBlockSize <= 0xFFFF)
        return DD_ERROR(api::kErrInvalid);
    const uint64_t blocks = threadFactory != nullptr ? 16 : 1;
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "DedupParams: db=%ld", static_cast<long>(blocks));
    // With threads and 64 KiB blocks this gives a buffer of 1 MiB. Being a multiple of the block
    // size, it meets the need of ProcessFileBlocks.
    const uint64_t bufferBytes = blocks * dedupBlockSize;
    if (workBufSize < dedupBlockSize) {
        if (Result r = GrowWorkBuf(static_cast<uint32_t>(dedupBlockSize)); r != api::kOk)
            return DD_ERROR(api::kErrNoMemory);
    }
    // Must come before the allocations below, since the previous pass may have left its list and
    // buffers in the same members.
    ReleaseDedupState();
    Result result = api::kOk;
    FileMaskList pagefile;
    // From here on every return goes through finish, which frees what is needed for this pass
    // alone. The list and the prefetch buffers stay until ReleaseDedupState.
    auto finish = [&](Result r) -> Result {
        DeleteDThread();
        ClearMaskList(&pagefile);
        mm->Free(dedupFileBuf);
        dedupFileBuf = nullptr;
        mm->Free(idArray);
        idArray = nullptr;
        idArrayCount = 0;
        return r;
    };
    curEntry = nullptr;
    curRecord = nullptr;
    curRun = 0;
    runOffset = filePos = 0;
    for (int i = 0; i < (threadFactory != nullptr ? 2 : 1); ++i) {
        prefetch[i].data = static_cast<uint8_t*>(mm->Malloc(bufferBytes + 4096, 1u));
        if (prefetch[i].data == nullptr)
            return finish(DD_ERROR(api::kErrNoMemory));
    }
    readBuf = fillBuf = &prefetch[0];
    prefetch[0].capacity = prefetch[0].free = bufferBytes / sectorSize;
    prefetch[0].maxRuns = SPrefetchBuff::kMaxRuns;
    dedupFileBuf = static_cast<char*>(mm->Malloc(bufferBytes, 1u));
    if (dedupFileBuf == nullptr)
        return finish(DD_ERROR(api::kErrNoMemory));
    if (directReadDevice == nullptr)
        directReadDevice = ioDevice;
    if (statRec != nullptr) {
        statRec->t_dedup = 0;
        startTime = Now();
    }
    // The written zero and the literal's own give two at the end, which closes a list of one name.
    static const char kPagefile[] = "PAGEFILE.SYS\0";
    if (Result r = AddPathList(1, kPagefile, false, &pagefile); r != api::kOk)
        return finish(DD_ERROR(r));
    void* listMem = mm->Malloc(sizeof(SDedupList), 1u);
    if (listMem == nullptr)
        return finish(DD_ERROR(api::kErrNoMemory));
    dedupList = new (listMem) SDedupList(mm, log);

    // Marking comes before the exclusion, because s_ExcludeDedupFile can only take back marks that
    // are already set.
    if (Result r = MarkFBDedupFiles(flags); r != api::kOk)
        return finish(DD_ERROR(r));
    const uint64_t before = markedFiles;
    for (FileMask* m = pagefile.first; m != nullptr; m = m->next) {
        if (Result r = MarkPath(m, false, &UFileTree::s_ExcludeDedupFile); r != api::kOk)
            return finish(DD_ERROR(r));
    }
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Exclude from dedup %lu from %lu files",
                   static_cast<unsigned long>(excludedFromDedup),
                   static_cast<unsigned long>(before));
    // Nothing to do is a success; the bitmap and BmpType stay as they were.
    if (markedFiles == 0) {
        if (log != nullptr)
            log->Trace(kTraceSummary, 4, "Empty dedup list");
        return finish(api::kOk);
    }
    uint64_t total = 0;
    if (Result r = CreateSortedDedupList(total, kObjDedupMarked, hashOnlyPass); r != api::kOk)
        return finish(r);
    if (msg != nullptr) {
        if (hashOnlyPass)
            msg->NewProgress(0x110, total, "%s", "Calc files hash...");
        else
            msg->NewProgress(0x8000010D, total, "%s", "Deduplicate files...");
    }
    // The current entry and record are set before CreateDThread, so that the thread finds its
    // starting position.
    curEntry = dedupList->First();
    curRecord = curEntry != nullptr ? curEntry->dataRun : nullptr;
    if (Result r = CreateDThread(&UFileTree::s_SDedupProcRw); r != api::kOk)
        return finish(r);

    const uint64_t blockSectors = dedupBlockSize / sectorSize;
    for (SFileList* e = dedupList->First(); e != nullptr; e = dedupList->Next(e)) {
        if (hashOnlyPass && e->blockIds != nullptr)
            continue;
        // Blocks are cut on fixed boundaries, so a file yields at most one id per started block:
        // 300 sectors with 128 per block give 2 + 1 = 3 slots.
        if (Result r = PrepareIdArray(e->sectors / blockSectors + 1); r != api::kOk)
            return finish(r);
        api::BlockID* cursor = idArray;
        Result r =
            ProcessFileBlocks(e, dedupFileBuf, bufferBytes, &UFileTree::s_ProcFileBlocks, &cursor);
        // Tested ahead of the general error branch, so this case neither stops the pass nor prints
        // the file's path.
        if (r == api::kErrNotFound) {
            // A service for reading only lacks a block: the file stays in the copy.
            e->dataRun = nullptr;
            continue;
        }
        if (r != api::kOk) {
            if (log != nullptr)
                log->Trace(kTraceWarn, 0, "ERROR ProcessFileBlocks 0x%x", static_cast<unsigned>(r));
            PrintFilePath(e->node, true, nullptr);
            // Cancelling ends the pass in any case; other errors do so unless
            // kDedupGoOnAfterErrors is set. A file passed over this way gets no ids, and its
            // clusters stay in the bitmap.
            if (r == api::kErrCancelled || (treeFlags2 & kDedupGoOnAfterErrors) == 0)
                return finish(r);
            continue;
        }
        SFileInfo* info = e->node->info;
        // A file that came with ids keeps them, and a second set is not appended.
        if (e->blockIds == nullptr) {
            if (Result a = AppendBlockIds(info, idArray, static_cast<uint64_t>(cursor - idArray));
                a != api::kOk)
                return finish(a);
        }
        ++processedFiles;
        if (!hashOnlyPass) {
            // Done only once the ids are in the tree, so data does not leave the bitmap before the
            // tree can name its blocks. The flag also makes MarkFBDedupFiles pass the file over
            // next time.
            info->flags |= kObjDeduped;
            if (Result x = ExcludeDataFromBitmap(e->dataRun); x != api::kOk)
                return finish(DD_ERROR(x));
        }
    }
    // A hash-only pass adds ids but leaves the bitmap and its type alone.
    if (!hashOnlyPass)
        BmpType = 2;
    if (statRec != nullptr) {
        statRec->t_dedup = SecondsSince(startTime);
        startTime = Now();
    }
    if (log != nullptr) {
        log->Trace(kTraceSummary, 4, "min skip %lu copm %lu enc %lu",
                   static_cast<unsigned long>(skippedSmall),
                   static_cast<unsigned long>(skippedCompressed),
                   static_cast<unsigned long>(skippedEncrypted));
        log->Trace(kTraceSummary, 4, "DEDUP marked %lu files, processed %lu",
                   static_cast<unsigned long>(markedFiles),
                   static_cast<unsigned long>(processedFiles));
        log->Trace(kTraceSummary, 4, "Meta clusters to copy 0x%lx",
                   static_cast<unsigned long>(bitmap.Used()));
    }
    return finish(result);
}

Result UFileTree::FBDedupVolume(api::IFileBlockDedupServer* server, uint32_t flags,
                                uint8_t nameKind, const void* paths) {
    if (server == nullptr)
        return DD_ERROR(api::kErrInvalid);
    dedupServer = server;
    ClearMaskList(&hashPathList);
    // Path masks are matched with regard to case on these two file systems only.
    const bool caseSensitive = fsType == kFsHfsPlus || fsType == kFsExt;
    if (Result r = AddPathList(nameKind, paths, caseSensitive, &hashPathList); r != api::kOk)
        return DD_ERROR(r);
    // Only the low four flag bits reach the pass; kDedupHashMarkedOnly is added below when a path
    // list calls for it.
    uint64_t passFlags = flags & 0xF;
    if (!hashPathList.Empty()) {
        if (Result r = MarkSubdir(&rootNode, kMarkUnselect, true); r != api::kOk)
            return DD_ERROR(r);
        for (FileMask* m = hashPathList.first; m != nullptr; m = m->next) {
            if (Result r = MarkPath(m, caseSensitive, &UFileTree::s_MarkHash); r != api::kOk)
                return DD_ERROR(r);
        }
        // Limits MarkFBDedupFiles to files with kObjHash. With an empty path list the flag is not
        // added here, so the list puts no limit on the pass.
        passFlags |= kDedupHashMarkedOnly;
    }
    if (Result r = FBDedupVolumeProcess(passFlags, false); r != api::kOk)
        return DD_ERROR(r);
    return api::kOk;
}

// Runs the pass with hashes only: blocks go to CalcBlocks instead of PutBlocks, and files keep
// their data in the bitmap. Without a service it does nothing and succeeds, so callers need not
// check first.
Result UFileTree::CalcHash(uint64_t flags) {
    if (dedupServer == nullptr)
        return api::kOk;
    if (Result r = FBDedupVolumeProcess(flags, true); r != api::kOk)
        return DD_ERROR(r);
    if (statRec != nullptr && log != nullptr)
        log->Trace(kTraceSummary, 4, "Time: CalcHash %d", static_cast<int>(statRec->t_dedup));
    return api::kOk;
}

// Asks the service about the block ids stored in the tree, record by record, and stops at the
// first failure. No file data is read.
Result UFileTree::FBDedupQueryBlocks(api::IFileBlockDedupServer* server, uint8_t nameKind,
                                     const void* paths) {
    if (server == nullptr)
        return DD_ERROR(api::kErrInvalid);
    dedupServer = server;
    ClearMaskList(&hashPathList);
    const bool caseSensitive = fsType == kFsHfsPlus || fsType == kFsExt;
    if (Result r = AddPathList(nameKind, paths, caseSensitive, &hashPathList); r != api::kOk)
        return DD_ERROR(r);
    // An empty path list means all files; otherwise only those with kObjSelected are queried.
    const bool restricted = !hashPathList.Empty();
    for (FileMask* m = hashPathList.first; m != nullptr; m = m->next) {
        if (Result r = MarkPath(m, caseSensitive, &UFileTree::s_MarkFileInfo); r != api::kOk)
            return DD_ERROR(r);
    }
    return ForEachObject([&](NameNode* node) -> Result {
        SFileInfo* info = node->info;
        if (restricted && (info->flags & kObjSelected) == 0)
            return api::kOk;
        for (SRecordHeader* r = info->firstAttr; r != nullptr; r = r->next) {
            if (r->type != FATR_BLOCKID || r->size < 20)
                continue;
            auto* rec = reinterpret_cast<FAttrBlockId*>(r);
            // The count is limited to what the record's size can hold: a record of 340 bytes has
            // room for (340 - 20) / 32 = 10 ids, even if it claims 64.
            const uint32_t n = std::min<uint32_t>(rec->count, (r->size - 20) / 32);
            if (n == 0)
                continue;
            // The ids sit on a 4-byte boundary inside the record.
            api::BlockID ids[kBlockIdsPerRecord];
            std::memcpy(ids, reinterpret_cast<uint8_t*>(rec) + 20,
                        std::min<uint32_t>(n, kBlockIdsPerRecord) * 32);
            if (Result q = server->QueryBlocks(ids, std::min<uint32_t>(n, kBlockIdsPerRecord));
                q != api::kOk)
                return DD_ERROR(q);
        }
        return api::kOk;
    });
}

// --- Entries -------------------------------------------------------------------------

namespace {

// Writes the tree into ".$$dedup.vfi" in the target's root, read-only,
// hidden and system; a target that does not mount, or a file that cannot
// be made, goes without.
Result SaveIndexIntoTarget(EntryFrame& frame, UFileTree* tree, api::IDeviceRWBlock* target) {
    api::ILog* log = frame.Log();
    VOZD::CVOZD volume(frame.Mm(), frame.Registry());
    api::IDeviceRWBlock* devices[1] = {target};
    uint64_t type = 0, status = 0;
    // A known file system type is asked for directly; only a tree without one falls back to
    // probing.
    if (volume.Init(devices, 1, tree->fsType != 0 ? tree->fsType : kFsProbeMask, &type, 0,
                    &status) != api::kOk) {
        volume.Dtor();
        return api::kOk;
    }
    if (log != nullptr)
        log->Trace(kTraceStep, 2, "Create index file in arc");
    // Slash and closing zero leave 30 characters for the index name.
    char path[32] = "/";
    std::strcat(path, kDedupIndexName);
    VOZD::VOZDFileHandle* file = nullptr;
    // A copy that mounts but cannot take its index is not a finished copy:
    // the failure is the entry's, never a silent copy without it.
    if (Result r = volume.Open(&file, 1, path, VOZD::kOpenCreate | VOZD::kOpenTruncate);
        r != api::kOk) {
        volume.Dtor();
        return DD_ERROR(r);
    }
    Result r = api::kOk;
    {
        // The inner block ends the life of the device before the handle it works on is closed.
        CVozdFileRWBlock device(&volume, file);
        api::IIndexFile* index = nullptr;
        r = ITE_GetIndexFile(frame.Registry(), &device, kIndexReadWrite, &index);
        if (r == api::kOk) {
            r = tree->SaveIndexFile(index, 2);
            // Flush and later Close run even after a failed save, so that the index and the handle
            // are released properly; the first error is the one kept.
            const Result f = index->Flush();
            if (r == api::kOk)
                r = f;
            index->Destroy();
        }
    }
    const Result c = volume.Close(file);
    if (r == api::kOk)
        r = c;
    if (r == api::kOk) {
        uint32_t attributes = 0, attributes2 = 0;
        r = volume.GetAttr(1, path, &attributes, &attributes2);
        // The bits are added to the attributes the file already has: 0x20 becomes 0x27. This comes
        // after the close, since the file must be written before it is made read-only.
        if (r == api::kOk)
            r = volume.SetAttr(1, path, attributes | 0x7);
    }
    // The flush stands in the if's initializer, so it runs even when r already holds an error.
    if (Result f = volume.FlushAll(); r == api::kOk)
        r = f;
    // The new file has taken clusters on the target, so the tree's bitmap is read again from the
    // mounted volume, after the flush and before Dtor.
    if (r == api::kOk)
        r = tree->ReloadBitmap(volume.GetFileSystem(), true);
    volume.Dtor();
    return r != api::kOk ? DD_ERROR(r) : api::kOk;
}

}  // namespace

// Builds the tree, runs dedup on it and then makes the outputs asked for: a copy on target, an
// index in resultIndex, both or neither. The order is fixed, since both outputs need the ids and
// the reduced bitmap that the dedup pass produces.
Result ITE_FBDedupVolume(api::IInterface* services, api::IDeviceRWBlock* source,
                         api::IIndexFile* previousIndex, api::IIndexFile* sourceIndex,
                         api::IIndexFile* resultIndex, api::IDeviceRWBlock* target, uint32_t flags,
                         uint8_t excludeNameKind, const void* excludeList) {
    if (services == nullptr || source == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    api::ILog* log = frame.Log();
    auto* server = frame.Service<api::IFileBlockDedupServer>(api::kSvcDedupServer);
    if (frame.Service<api::ITime>(api::kSvcTime) == nullptr || server == nullptr)
        return api::kErrInvalid;
    // The copy needs a target of the same sector size and the same total size; a larger one is
    // refused as well.
    if (target != nullptr && (target->GetSectorSize() != source->GetSectorSize() ||
                              target->GetNumberOfBytes() != source->GetNumberOfBytes()))
        return api::kErrInvalid;
    UFileTree* tree = ITE_GetFileTree(frame.Mm(), services);
    if (tree == nullptr)
        return DD_ERROR(api::kErrNoMemory);
    frame.Trace("ITE_FBDedupVolume");
    // Declared outside the lambda so that it is destroyed below whichever way the work ends.
    UFileTree* previous = nullptr;
    CProtectedRWBlock wrapper(frame.Mm(), log, source, nullptr, false);
    const Result result = frame.RunWithBar("File Block Deduplication...", [&]() -> Result {
        if (!wrapper.IsValid())
            return DD_ERROR(api::kErrNoMemory);
        Result r = tree->Init(&wrapper, nullptr, false);
        // A given source index replaces the scan of the volume.
        if (r == api::kOk)
            r = sourceIndex != nullptr ? tree->LoadIndexFile(sourceIndex, 1)
                                       : tree->ScanFS(0x7FB, 0, nullptr, nullptr);
        if (r == api::kOk)
            r = tree->DelExcludeList(excludeNameKind, excludeList, true);
        if (r != api::kOk)
            return r;
        // Ids are taken over before the dedup pass, so MarkFBDedupFiles can leave out the files
        // flagged kObjIdsCopied and their data need not be read again.
        if (previousIndex != nullptr) {
            previous = ITE_GetFileTree(frame.Mm(), services);
            if (previous == nullptr)
                return DD_ERROR(api::kErrNoMemory);
            // A previous index that cannot be read only costs time.
            if (previous->LoadIndexFile(previousIndex, 2) == api::kOk)
                tree->CopyBlockIds(previous, false);
        }
        FTreeStat stat{};
        if (r = tree->GetStat(&stat); r != api::kOk)
            return r;
        if (r = tree->FBDedupVolume(server, flags & 0xF, 0, nullptr); r != api::kOk)
            return r;
        if (target != nullptr) {
            CCopyMoveVolume engine(frame.Mm(), services, log);
            if (r = engine.SimpleCopy(tree, &wrapper, target, false, false, nullptr); r != api::kOk)
                return r;
            if ((flags & kDedupNoTargetIndex) == 0) {
                if (r = SaveIndexIntoTarget(frame, tree, target); r != api::kOk)
                    return r;
            }
            // Comes after the index file has been written, so one flush covers both the copy and
            // the index.
            if (r = target->Flush(0); r != api::kOk)
                return DD_ERROR(r);
        }
        if (resultIndex != nullptr) {
            // The comparison runs before the save so that its marks are part of the index being
            // written; it needs the previous tree, which is why that one is still alive here.
            if (previousIndex != nullptr) {
                if (r = tree->MarkModifiedObjects(previous, nullptr, true); r != api::kOk)
                    return r;
            }
            if (r = tree->SaveIndexFile(resultIndex, 2); r != api::kOk)
                return r;
            if (r = resultIndex->Flush(); r != api::kOk)
                return DD_ERROR(r);
        }
        return api::kOk;
    });
    if (previous != nullptr)
        previous->Destroy();
    tree->Destroy();
    return result;
}

// Works from the index alone, with no volume to open or scan. The last two parameters are unnamed
// and ignored.
Result ITE_FBDedupQueryBlocks(api::IInterface* services, api::IIndexFile* index, uint8_t nameKind,
                              const void* pathList, uint64_t, void*) {
    if (services == nullptr || index == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    api::ILog* log = frame.Log();
    auto* server = frame.Service<api::IFileBlockDedupServer>(api::kSvcDedupServer);
    if (server == nullptr)
        return api::kErrInvalid;
    UFileTree* tree = ITE_GetFileTree(frame.Mm(), services);
    if (tree == nullptr)
        return DD_ERROR(api::kErrNoMemory);
    frame.Trace("ITE_FBDedupQueryBlocks");
    const Result result = frame.RunWithBar("Query Deduped File Blocks ...", [&]() -> Result {
        // Each step runs only if the one before succeeded, and the first error is what the caller
        // gets. The tree is destroyed below in either case.
        Result r = tree->LoadIndexFile(index, 2);
        FTreeStat stat{};
        if (r == api::kOk)
            r = tree->GetStat(&stat);
        if (r == api::kOk)
            r = tree->FBDedupQueryBlocks(server, nameKind, pathList);
        return r;
    });
    tree->Destroy();
    return result;
}

}  // namespace ite
