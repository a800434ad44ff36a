// Block ids of the files of a tree, and the bitmap trimmed by them.
#include <algorithm>
#include <cstring>

#include "ite/cmp_id.h"
#include "ite/ite_frame.h"
#include "ite/ufile_tree.h"
#include "vozd/api/dedup_server.h"

namespace ite {

namespace {

// Gives the files of a tree their block ids and uses them to take unchanged data out of the
// cluster bitmap. GetHash copies ids from an earlier tree and then runs CalcHashes, which reads
// the remaining files and has the dedup server work theirs out. ExcludeNotChangedHashBlocks walks
// the ids of two trees side by side and drops clusters where both placement and id agree. That
// comparison needs the id records on a file's attribute chain in rising offset order. It also
// needs dedupServer, which GetHash sets.
constexpr const char* kUnit = "core/uftdedup";
#define HASH_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

constexpr uint16_t kObjIdsTaken = 0x400;
// The low 48 bits of an id's first word are its file offset in 512-byte units; the 16 bits above
// must be masked off before offsets are compared.
constexpr uint64_t kOffsetMask = (uint64_t{1} << 48) - 1;

// The search starts with the record passed in, not the one after it, so a caller that wants the
// next id record passes hdr.next.
const FAttrBlockId* NextIds(const SRecordHeader* from) {
    for (const SRecordHeader* r = from; r != nullptr; r = r->next) {
        if (r->type == FATR_BLOCKID)
            return reinterpret_cast<const FAttrBlockId*>(r);
    }
    return nullptr;
}

bool HasIds(const SFileInfo* info) {
    return info != nullptr && NextIds(info->firstAttr) != nullptr;
}

// Takes the smallest of the stored count, the room in the record and the fixed limit, so a wrong
// count cannot lead a reader past the record. A record of 84 bytes has room for (84 - 20) / 32 = 2
// ids, even when its count says 5.
uint32_t IdCount(const FAttrBlockId* rec) {
    if (rec->hdr.size < 20)
        return 0;
    const uint32_t room = (rec->hdr.size - 20) / 32;
    return std::min({rec->count, room, kMaxIdsPerRecord});
}

// Walks the ids of one file in offset order: the id of block b, or zeros.
class IdWalk {
public:
    IdWalk(const SFileInfo* info, uint32_t blockSectors)
        : m_rec(NextIds(info != nullptr ? info->firstAttr : nullptr)),
          m_blockSectors(blockSectors) {}
    // Moves forward only, so blocks must be asked for in rising order. With 8 sectors to a block,
    // block 3 wants offset 24: an id at 16 is passed for good, one at 24 is copied out, and one at
    // 32 leaves zeros and stays current for block 4.
    void At(uint64_t block, uint8_t out[32]) {
        std::memset(out, 0, 32);
        const uint64_t want = block * m_blockSectors;
        while (m_rec != nullptr) {
            if (m_index >= IdCount(m_rec)) {
                m_rec = NextIds(m_rec->hdr.next);
                m_index = 0;
                continue;
            }
            api::BlockID id;
            // Ids start 20 bytes into the record and need not be aligned for a BlockID, so the id
            // is copied out before it is read.
            std::memcpy(&id, reinterpret_cast<const uint8_t*>(m_rec) + 20 + m_index * 32, 32);
            const uint64_t offset = id.words[0] & kOffsetMask;
            if (offset < want) {
                ++m_index;
                continue;
            }
            if (offset == want)
                std::memcpy(out, &id, 32);
            return;
        }
    }

private:
    const FAttrBlockId* m_rec;
    uint32_t m_index = 0;
    uint32_t m_blockSectors;
};

// Adds at the end of the chain, so id records copied one after another keep the order IdWalk
// needs.
void Append(SFileInfo* info, SRecordHeader* record) {
    record->next = nullptr;
    if (info->firstAttr == nullptr) {
        info->firstAttr = record;
        return;
    }
    SRecordHeader* last = info->firstAttr;
    while (last->next != nullptr)
        last = last->next;
    last->next = record;
}

}  // namespace

Result UFileTree::MarkHashPaths() {
    const bool caseSensitive = fsType == kFsHfsPlus || fsType == kFsExt;
    for (FileMask* m = pathList.first; m != nullptr; m = m->next) {
        if (Result r = MarkPath(m, caseSensitive, &UFileTree::s_MarkHash); r != api::kOk)
            return HASH_ERROR(r);
    }
    return api::kOk;
}

// Tries the root first, then the node the earlier tree has linked to this one, and last the same
// object id.
NameNode* UFileTree::HashCounterpart(NameNode* node, UFileTree* previous) {
    if (node == nullptr || previous == nullptr)
        return nullptr;
    if (node == &rootNode || node == rootNodePtr)
        return &previous->rootNode;
    if (NameNode* linked = previous->GetLinkedNode(node); linked != nullptr)
        return linked;
    return previous->GetNameNode(node->info != nullptr ? node->info->id : 0);
}

// Copying comes before calculating: CalcHashes skips a file that has ids, so data is read just for
// files the earlier tree could not serve.
Result UFileTree::GetHash(UFileTree* previous, api::IFileBlockDedupServer* server, uint32_t flags) {
    if (previous == nullptr)
        return HASH_ERROR(api::kErrInvalid);
    if (server == nullptr)
        return HASH_ERROR(api::kErrNotSupported);
    Result r = ForEachObject([&](NameNode* node) -> Result {
        SFileInfo* info = node->info;
        if (info->IsDir() || HasIds(info) || (info->flags & kObjSelected) != 0)
            return api::kOk;
        NameNode* other = previous->GetNameNode(info->id);
        if (other == nullptr || other->info == nullptr)
            return api::kOk;
        bool any = false;
        for (SRecordHeader* rec = other->info->firstAttr; rec != nullptr; rec = rec->next) {
            if (rec->type != FATR_BLOCKID)
                continue;
            auto* copy = AllocFAttrBuffer(FATR_BLOCKID, rec->size);
            if (copy == nullptr)
                return HASH_ERROR(api::kErrNoMemory);
            const uint32_t size = std::min(copy->size, rec->size);
            // The first 16 bytes hold type, size and next link, which belong to the new record;
            // copying them would tie it to the earlier tree's chain.
            std::memcpy(reinterpret_cast<uint8_t*>(copy) + 16,
                        reinterpret_cast<const uint8_t*>(rec) + 16, size - 16);
            copy->size = size;
            Append(info, copy);
            any = true;
        }
        if (any)
            info->flags |= kObjIdsTaken;
        return api::kOk;
    });
    if (r != api::kOk)
        return r;
    // CalcHashes takes the server from this member, so it has to be set before the call.
    dedupServer = server;
    if (r = CalcHashes(flags); r != api::kOk)
        return HASH_ERROR(r);
    return api::kOk;
}

Result UFileTree::CalcHashes(uint32_t flags) {
    auto* server = static_cast<api::IFileBlockDedupServer*>(dedupServer);
    if (server == nullptr)
        return HASH_ERROR(api::kErrNotSupported);
    const uint32_t blockSize = server->GetBlockSize();
    // Ids are placed in 512-byte units, so the block size must be a multiple of 512. A zero
    // clusterSize would end in a division by zero in CalcFileHashes.
    if (blockSize == 0 || blockSize % 512 != 0 || clusterSize == 0 || sectorSize == 0)
        return HASH_ERROR(api::kErrInvalid);
    return ForEachObject([&](NameNode* node) -> Result {
        SFileInfo* info = node->info;
        if (info->IsDir() || info->links == 0 || HasIds(info))
            return api::kOk;
        // With kHashMarkedOnly a file needs kObjHash, which MarkColdHash sets on files that had
        // ids in the earlier tree.
        if ((flags & kHashMarkedOnly) != 0 && (info->flags & kObjHash) == 0)
            return api::kOk;
        return CalcFileHashes(node, server, blockSize);
    });
}

// Reads the valid data block by block through the file's cluster map and asks the server for an id
// for each block that is not all zeros. A valid size of 10000 with 4096-byte blocks makes 3
// blocks, the last with 1808 bytes, rounded up to 2048 for the zero check. Ids are appended after
// the last block has succeeded, so a read failure adds none.
Result UFileTree::CalcFileHashes(NameNode* node, api::IFileBlockDedupServer* server,
                                 uint32_t blockSize) {
    SNodeParsed parsed(node, node->info);
    if (Result r = parsed.ParseFull(); r != api::kOk)
        return HASH_ERROR(r);
    if (parsed.dataExt == nullptr || ioDevice == nullptr)
        return api::kOk;
    const uint64_t valid = parsed.ValidSize();
    if (valid == 0)
        return api::kOk;
    auto* buffer = static_cast<uint8_t*>(mm->Malloc(blockSize, 1u));
    if (buffer == nullptr)
        return HASH_ERROR(api::kErrNoMemory);
    const uint64_t blocks = (valid + blockSize - 1) / blockSize;
    Result r = api::kOk;
    // Named as the dedup pass names them: up to the last non-zero 512-byte
    // unit, all-zero blocks without an id, so that ids of either agree.
    api::BlockID* ids = static_cast<api::BlockID*>(mm->Malloc(blocks * sizeof(api::BlockID), 1u));
    if (ids == nullptr) {
        mm->Free(buffer);
        return HASH_ERROR(api::kErrNoMemory);
    }
    uint64_t count = 0;
    for (uint64_t b = 0; b < blocks && r == api::kOk; ++b) {
        const uint64_t at = b * blockSize;
        const uint64_t length = std::min<uint64_t>(blockSize, valid - at);
        // Clearing first gives holes and the space behind a short last block their zeros, and
        // removes the previous block's bytes.
        std::memset(buffer, 0, blockSize);
        // Cluster by cluster: a block may span runs, holes read as zeros.
        for (uint64_t done = 0; done < length && r == api::kOk;) {
            const uint64_t pos = at + done;
            const uint64_t vcn = pos / clusterSize, inCluster = pos % clusterSize;
            uint32_t lcn = kNoCluster, runLength = 0;
            // Vcn2Lcn takes a 32-bit number, so a larger one is refused before the cast cuts it.
            if (vcn > kMaxTreeUnits) {
                r = HASH_ERROR(api::kErrBadData);
                break;
            }
            r = parsed.Vcn2Lcn(static_cast<uint32_t>(vcn), &lcn, &runLength);
            if (r != api::kOk)
                break;
            // Starts with the rest of one cluster, so the loop moves on even when no run length is
            // known. With 4096-byte clusters and a run of 3, a 16384-byte block reads 12288 bytes
            // at once and the last 4096 in the next turn.
            uint64_t piece = std::min<uint64_t>(length - done, clusterSize - inCluster);
            if (lcn != kNoCluster && runLength != kNoCluster && runLength > 1)
                piece = std::min<uint64_t>(length - done,
                                           uint64_t{runLength} * clusterSize - inCluster);
            if (lcn != kNoCluster) {
                // Widened to 64 bits before multiplying. Cluster 10 with 8 sectors to a cluster,
                // 64 reserved sectors and 512-byte sectors gives (80 + 64) * 512 = 73728.
                const uint64_t offset =
                    (uint64_t{lcn} * sectorsPerCluster + reservedSectors) * sectorSize + inCluster;
                r = ioDevice->ReadBytes(offset, buffer + done, piece, 0);
            }
            done += piece;
        }
        if (r != api::kOk)
            break;
        const uint64_t used = GetNotzeroSize(mm, buffer, (length + 511) / 512 * 512);
        if (used == 0)
            continue;
        api::BlockID& id = ids[count];
        std::memset(&id, 0, sizeof id);
        id.SetPlace(at / 512, static_cast<uint32_t>(used / 512));
        r = server->CalcBlocks(&id, 1, buffer);
        ++count;
    }
    if (r == api::kOk)
        r = AppendBlockIds(node->info, ids, count);
    mm->Free(ids);
    mm->Free(buffer);
    return r != api::kOk ? HASH_ERROR(r) : api::kOk;
}

// Length in bytes, from the file's start, over which both versions lie in the same clusters. If
// one has 8 clusters from 100 and the other 5 from 100 and then a run at 300, the first step adds
// 5 and the second finds 105 against 300 and stops: with 4096-byte clusters, 20480. A failed
// lookup also ends the common part, so less is excluded.
uint64_t UFileTree::GetNotMovedSize(SNodeParsed* object, SNodeParsed* counterpart) {
    if (object == nullptr || counterpart == nullptr || object->dataExt == nullptr ||
        counterpart->dataExt == nullptr)
        return 0;
    uint64_t vcn = 0;
    for (;;) {
        uint32_t a = kNoCluster, al = 0, b = kNoCluster, bl = 0;
        if (vcn > kMaxTreeUnits || object->Vcn2Lcn(uint32_t(vcn), &a, &al) != api::kOk ||
            counterpart->Vcn2Lcn(uint32_t(vcn), &b, &bl) != api::kOk)
            break;
        // Holes and the end of the data stop the common part.
        if (a == kNoCluster || b == kNoCluster || al == 0 || bl == 0 || a != b)
            break;
        vcn += std::min(al, bl);
    }
    return vcn * clusterSize;
}

// Drops the clusters that lie wholly in the range. With 4096-byte clusters, offset 6000 and length
// 10000 cover just cluster 2, as 16000 ends inside cluster 3. If the valid data ends at 16000 too,
// cluster 3 holds no more of the file and goes as well.
Result UFileTree::ExcludeBlockFromBitmap(uint64_t offset, uint64_t length, SNodeParsed* object) {
    if (log != nullptr)
        log->Trace(0x40, 10, "ExcludeFromBmp Offset=0x%llx length=0x%llx",
                   static_cast<unsigned long long>(offset),
                   static_cast<unsigned long long>(length));
    if (object == nullptr || clusterSize == 0 || !bitmap.IsSetUp())
        return api::kOk;
    const uint64_t valid = object->ValidSize();
    const uint64_t end = offset + length;
    uint64_t first = (offset + clusterSize - 1) / clusterSize;
    if (first * clusterSize >= end)
        return api::kOk;
    uint64_t last = end >= valid ? (end + clusterSize - 1) / clusterSize : end / clusterSize;
    // Clusters past the valid data are never touched.
    last = std::min(last, (valid + clusterSize - 1) / clusterSize);
    while (first < last) {
        uint32_t lcn = kNoCluster, runLength = 0;
        if (first > kMaxTreeUnits)
            return HASH_ERROR(api::kErrBadData);
        if (Result r = object->Vcn2Lcn(uint32_t(first), &lcn, &runLength); r != api::kOk)
            return HASH_ERROR(r);
        // No run behind this cluster: without the break, first would stay where it is and the loop
        // would not end.
        if (runLength == 0)
            break;
        const uint64_t n = std::min<uint64_t>(runLength, last - first);
        if (lcn != kNoCluster) {
            if (Result r = bitmap.ExcludeRange(lcn, n); r != api::kOk)
                return HASH_ERROR(r);
        }
        first += n;
    }
    return api::kOk;
}

// Equal ids are not enough to drop a cluster: the data must also lie where it lay before, since a
// cluster the file moved to has new content. Neighbouring equal blocks go in one call: with
// 65536-byte blocks, 0 to 2 equal and 3 not gives offset 0 and length 196608.
Result UFileTree::ExcludeNotChangedHashBlocks(UFileTree* previous) {
    if (!bitmap.IsSetUp() || dedupServer == nullptr || previous == nullptr)
        return api::kOk;
    auto* server = static_cast<api::IFileBlockDedupServer*>(dedupServer);
    const uint64_t blockSize = server->GetBlockSize();
    if (blockSize == 0 || blockSize % 512 != 0)
        return HASH_ERROR(api::kErrInvalid);
    const uint32_t blockSectors = static_cast<uint32_t>(blockSize / 512);
    Result r = ForEachObject([&](NameNode* node) -> Result {
        SFileInfo* info = node->info;
        if (info->IsDir())
            return api::kOk;
        NameNode* other = HashCounterpart(node, previous);
        if (other == nullptr || other->info == nullptr || !HasIds(info) || !HasIds(other->info))
            return api::kOk;
        SNodeParsed own(node, info), prev(other, other->info);
        if (Result e = own.ParseFull(); e != api::kOk)
            return HASH_ERROR(e);
        if (Result e = prev.ParseFull(); e != api::kOk)
            return HASH_ERROR(e);
        const uint64_t notMoved = GetNotMovedSize(&own, &prev);
        if (notMoved == 0) {
            if (log != nullptr)
                log->Trace(0x20, 8, ">>File moved id=0x%llx",
                           static_cast<unsigned long long>(info->id));
            return api::kOk;
        }
        const uint64_t valid = own.ValidSize();
        // Both versions must hold the same bytes: the shorter valid length
        // and the common placement bound the comparison.
        const uint64_t compared = std::min({notMoved, valid, prev.ValidSize()});
        if (log != nullptr)
            log->Trace(0x20, 8, ">>Cmp hash id=0x%llx size 0x%llx %s",
                       static_cast<unsigned long long>(info->id),
                       static_cast<unsigned long long>(compared), compared < valid ? "//~~" : "");
        IdWalk a(info, blockSectors), b(other->info, blockSectors);
        const uint64_t blocks = compared / blockSize;
        uint64_t runStart = 0;
        bool inRun = false;
        for (uint64_t i = 0; i < blocks; ++i) {
            uint8_t x[32], y[32];
            a.At(i, x);
            b.At(i, y);
            // A block without an id on either side is never taken as equal.
            static const uint8_t kZero[32] = {};
            const bool same = std::memcmp(x, y, 32) == 0 && std::memcmp(x, kZero, 32) != 0;
            if (same && !inRun) {
                runStart = i;
                inRun = true;
            } else if (!same && inRun) {
                if (Result e = ExcludeBlockFromBitmap(runStart * blockSize,
                                                      (i - runStart) * blockSize, &own);
                    e != api::kOk)
                    return e;
                inRun = false;
            }
        }
        if (inRun) {
            uint64_t length = (blocks - runStart) * blockSize;
            // The tail past the last whole block is kept unless it matches too:
            // its id covers it when both lengths agree.
            if (compared == valid && valid == prev.ValidSize() && valid % blockSize != 0) {
                uint8_t x[32], y[32];
                a.At(blocks, x);
                b.At(blocks, y);
                if (std::memcmp(x, y, 32) == 0)
                    length = valid - runStart * blockSize;
            }
            if (Result e = ExcludeBlockFromBitmap(runStart * blockSize, length, &own);
                e != api::kOk)
                return e;
        }
        return api::kOk;
    });
    BmpType = 3;
    return r;
}

// Returns how many files have ids already. Files without ids whose earlier version had them get
// kObjHash, so that CalcHashes with kHashMarkedOnly picks them up; they are not in the count.
uint32_t UFileTree::MarkColdHash(UFileTree* previous) {
    uint32_t count = 0;
    if (previous == nullptr)
        return 0;
    ForEachObject([&](NameNode* node) -> Result {
        SFileInfo* info = node->info;
        if (info->IsDir())
            return api::kOk;
        if (HasIds(info)) {
            ++count;
            return api::kOk;
        }
        NameNode* other = node == &rootNode ? &previous->rootNode : previous->GetNameNode(info->id);
        if (other != nullptr && (info->flags & kObjHash) == 0 && HasIds(other->info)) {
            info->flags |= kObjHash;
            if (log != nullptr)
                log->Trace(0x80, 12, "mark hash 0x%llx", static_cast<unsigned long long>(info->id));
        }
        return api::kOk;
    });
    return count;
}

// Takes files without block ids out of the bitmap whole; files with ids and selected files keep
// their clusters.
Result UFileTree::ExcludeFilesFromBitmapCold() {
    if (!bitmap.IsSetUp())
        return api::kOk;
    uint32_t count = 0;
    Result r = ForEachObject([&](NameNode* node) -> Result {
        SFileInfo* info = node->info;
        if (info->IsDir() || (info->flags & kObjSelected) != 0)
            return api::kOk;
        SNodeParsed parsed(node, info);
        if (Result e = parsed.ParseFull(); e != api::kOk)
            return HASH_ERROR(e);
        if (parsed.blockId != nullptr)
            return api::kOk;
        ++count;
        return ExcludeFromBitmap(node);
    });
    if (log != nullptr)
        log->Trace(0x10, 6, "ExcludeFilesFromBitmapCold %d", static_cast<int>(count));
    BmpType = 3;
    return r;
}

}  // namespace ite
