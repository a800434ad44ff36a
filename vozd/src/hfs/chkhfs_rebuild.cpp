// The rebuild of a B-tree whose structure the tree check gave up on: a new
// tree file from the valid leaf records of the old one. It runs alone in
// its transaction; a recheck follows.
#include "vozd/src/hfs/chkhfs.h"

namespace VOZD::hfscheck {

namespace {

// Counts attempts, not repeats: attempts 0 and 1 may start again, and when attempt 2 outgrows the
// journal too, the loop gives up.
constexpr uint32_t kRebuildRetries = 3;

}  // namespace

// The trees the find round gave up on, rebuilt in one transaction.
Result CCheckHfs::RebuildTrees(bool* recheck, int32_t* count) {
    // A transaction that grows past the journal starts again, a few
    // times; then the volume is not repairable here.
    for (uint32_t attempt = 0;; ++attempt) {
        Result r = StartTransaction();
        if (r != api::kOk) {
            return r;
        }
        // Index 0 is the extents tree, 1 the catalog and 2 the attributes, so the catalog goes
        // first. After one failure the remaining trees are skipped, as the whole transaction is
        // aborted.
        for (uint32_t t : {1u, 0u, 2u}) {
            if (r == api::kOk && m_rebuild[t]) {
                r = RebuildTree(t);
            }
        }
        if (r == api::kOk) {
            // A failed commit goes straight back to the caller, past both the abort and the retry
            // below.
            r = FinishTransaction(api::kOk);
            if (r != api::kOk) {
                return r;
            }
            *recheck = true;
            return api::kOk;
        }
        AbortTransaction();
        if (r == api::kErrJournalTooBig && attempt + 1 < kRebuildRetries) {
            // Reopen what the abort left behind.
            for (uint32_t t : {1u, 0u, 2u}) {
                CBTreeHfs** slot = t == 0 ? &m_pExtents : t == 1 ? &m_pCatalog : &m_pAttributes;
                if (*slot != nullptr) {
                    // RebuildTree has called Dtor on the old tree by the time it fails, and a tree
                    // rebuilt earlier in this attempt was undone by the abort. Both need opening
                    // again before the next attempt reads their headers.
                    const Result o = OpenTree(slot, (*slot)->Id());
                    if (o != api::kOk) {
                        return o;
                    }
                }
            }
            continue;
        }
        // kOk here does not mean rebuilt: the caller has to look at count, where -1 marks the
        // volume as not repairable, and recheck stays untouched. Cancellation and lack of memory
        // go on as errors.
        if (r == api::kErrNotSupported || r == api::kErrJournalTooBig) {
            *count = -1;
            return api::kOk;
        }
        return r;
    }
}

// Reads the old file node by node through its saved runs and inserts the leaf records into a newly
// created tree, which sorts them and builds its own index. Needs an open transaction: on failure
// this method puts back the fork in memory, but undoing the disk changes is left to the caller's
// abort.
Result CCheckHfs::RebuildTree(uint32_t index) {
    CBTreeHfs** slot = index == 0 ? &m_pExtents : index == 1 ? &m_pCatalog : &m_pAttributes;
    CBTreeHfs* old = *slot;
    const uint32_t id = old->Id();
    HfsFork* fork = TreeFork(id);
    if (fork->logicalSize == 0) {
        return api::kErrInvalid;
    }
    const BTHeaderMem header = old->Header();
    if (m_pSink != nullptr) {
        m_pSink->NewProgress(0, header.totalNodes, "Rebuilding %s (%u nodes)", old->LongName(),
                             header.totalNodes);
    }
    // The old file as it stands; a file that goes on in the overflow file
    // would leave overflow records behind and is not rebuilt here.
    const HfsFork oldFork = *fork;
    // If the extents in the header add up to 80 blocks and totalBlocks is 100, the other 20 are
    // mapped in the overflow file and the rebuild ends as not supported.
    uint32_t inHeader = 0;
    for (const HfsExtent& x : oldFork.extents) {
        inHeader += x.blockCount;
    }
    HfsRuns oldRuns(m_pMM, HfsRuns::kNoLimit);
    Result r = inHeader == oldFork.totalBlocks ? api::kOk : api::kErrNotSupported;
    // All runs are loaded now, because the fork in the volume header is cleared before the nodes
    // are read.
    for (uint32_t vbn = 0; r == api::kOk && vbn < oldFork.totalBlocks;) {
        uint32_t lbn = 0;
        uint32_t length = 0;
        r = LoadRuns(&oldRuns, &oldFork, 0, id, vbn, &lbn, &length);
        vbn += length;
    }
    std::vector<uint8_t> map;
    // An unreadable map does not stop the rebuild: haveMap is then false and every node from 1 on
    // is looked at.
    const bool haveMap = r == api::kOk && old->MapBits(&map) == api::kOk;
    old->Dtor();
    // The old blocks stay taken while the new file is allocated.
    for (uint64_t i = 0; r == api::kOk && i < oldRuns.Count(); ++i) {
        uint32_t vbn = 0;
        uint32_t lbn = 0;
        uint32_t length = 0;
        if (oldRuns.GetEntry(i, &vbn, &lbn, &length) && lbn != HfsRuns::kHole &&
            m_pBitmap->MarkAsUsed(lbn, length) != 0) {
            r = api::kErrInvalid;
        }
    }
    CBTreeHfs* fresh = nullptr;
    // The fork starts empty so that Create allocates new blocks; of the old values the clump size
    // is kept and the logical size is passed on as the size to create.
    if (r == api::kOk) {
        *fork = {};
        fork->clumpSize = oldFork.clumpSize;
        SetHeaderChanged(id == kHfsExtentsFileID   ? kHdrExtentsFork
                         : id == kHfsCatalogFileID ? kHdrCatalogFork
                                                   : kHdrAttributesFork);
        fresh = new (m_pMM) CBTreeHfs(this, m_pMM, id);
        r = fresh == nullptr
                ? api::kErrNoMemory
                : fresh->Create(old->NodeShift(), header.keyCompareType, oldFork.logicalSize);
    }
    std::vector<uint8_t> node(header.nodeSize);
    alignas(8) uint8_t hostKey[600];
    alignas(8) uint8_t hostRec[600];
    uint8_t diskKey[600];
    uint8_t diskRec[600];
    uint32_t duplicates = 0;
    // Node 0 is the header node and holds no leaf records.
    for (uint32_t n = 1; r == api::kOk && n < header.totalNodes; ++n) {
        if (m_pSink != nullptr) {
            m_pSink->StepIt(1);
            if (m_pSink->IsBreak(false)) {
                r = api::kErrCancelled;
                break;
            }
        }
        // Only nodes the map holds: a free node may keep records of files
        // long deleted, which must not come back.
        if (haveMap && (n / 8 >= map.size() || (map[n / 8] & (0x80u >> (n % 8))) == 0)) {
            continue;
        }
        uint64_t done = 0;
        // Reads with oldRuns and oldFork, since *fork by now describes the new file. With a node
        // shift of 13, node 3 starts at byte 24576.
        r = ReadWrite(&oldRuns, &oldFork, 0, id, uint64_t(n) << old->NodeShift(), node.data(),
                      header.nodeSize, &done, 0);
        if (r != api::kOk) {
            break;
        }
        if (int8_t(node[8]) != kBTLeafNode || node[9] != 1) {
            continue;
        }
        const uint32_t records = base::LoadBe16(&node[10]);
        const uint32_t table = header.nodeSize - 2 * (records + 1);
        // This test must come before table is used: a huge record count makes the subtraction
        // above wrap around. In a 4096-byte node, 5000 records would need 10016 bytes, so the node
        // is skipped.
        if (14 + 2 * (records + 1) > header.nodeSize) {
            continue;
        }
        for (uint32_t i = 0; r == api::kOk && i < records; ++i) {
            // Offsets are stored backwards from the end of the node. In 4096 bytes, record 0
            // starts at the offset held at 4094 and ends at the one held at 4092, which is the
            // start of record 1.
            const uint32_t start = base::LoadBe16(&node[header.nodeSize - 2 * (i + 1)]);
            const uint32_t end = base::LoadBe16(&node[header.nodeSize - 2 * (i + 2)]);
            // Unlike a node with an impossible count, one bad record ends the whole rebuild. The
            // last condition makes sure the two bytes of the key length can be read.
            if (start < 14 || end > table || start + 2 > end) {
                r = api::kErrInconsistent;
                break;
            }
            const uint32_t keySize = base::LoadBe16(&node[start]) + 2u;
            // Data starts on an even offset, so a key of 13 bytes takes up 14.
            const uint32_t keyArea = (keySize + 1) & ~1u;
            if (keySize > uint32_t(header.maxKeyLength) + 2 || start + keyArea > end ||
                keySize > sizeof(diskKey)) {
                r = api::kErrInconsistent;
                break;
            }
            const uint32_t dataSize = end - start - keyArea;
            const uint8_t* data = &node[start + keyArea];
            // Fixed sizes for extents, folders and files; a thread has 10 bytes plus two per
            // character, thus at most 10 + 2 * 255 = 520. Attribute records are checked against
            // the buffer size alone.
            bool valid = dataSize <= sizeof(diskRec);
            if (id == kHfsExtentsFileID) {
                valid = valid && dataSize == 64;
            } else if (id == kHfsCatalogFileID && valid) {
                const uint16_t type = dataSize >= 2 ? base::LoadBe16(data) : 0;
                valid = (type == kHfsFolderRecord && dataSize == 88) ||
                        (type == kHfsFileRecord && dataSize == 248) ||
                        ((type == kHfsFolderThread || type == kHfsFileThread) && dataSize >= 10 &&
                         dataSize <= 520);
            }
            if (!valid) {
                r = api::kErrInconsistent;
                break;
            }
            std::memset(diskKey, 0, sizeof(diskKey));
            std::memset(diskRec, 0, sizeof(diskRec));
            std::memset(hostKey, 0, sizeof(hostKey));
            std::memset(hostRec, 0, sizeof(hostRec));
            std::memcpy(diskKey, &node[start], keySize);
            std::memcpy(diskRec, data, dataSize);
            fresh->Convert().keyToHost(hostKey, diskKey);
            fresh->Convert().recToHost(hostRec, diskRec, dataSize);
            // The catalog key has its identifier right after the length; the other two keys have
            // two more bytes in between.
            const uint32_t keyId =
                id == kHfsCatalogFileID ? base::LoadBe32(diskKey + 2) : base::LoadBe32(diskKey + 4);
            r = fresh->InsertRecord(hostKey, keyId, hostRec, dataSize);
            // The first copy met in node order wins, whichever of the two is newer.
            if (r == api::kErrExists) {
                ++duplicates;
                r = api::kOk;
            }
        }
        if (r == api::kOk && fresh->CachedNodes() > 100) {
            r = fresh->Flush();
        }
    }
    if (r == api::kOk) {
        r = fresh->Flush();
    }
    if (r != api::kOk) {
        Say("Failed to rebuild tree.");
        if (fresh != nullptr) {
            fresh->Dtor();
            delete fresh;
        }
        *fork = oldFork;
        // These three keep their meaning for RebuildTrees, which retries the first and returns the
        // others. Any other failure becomes not supported, so the volume is reported as not
        // repairable.
        return r == api::kErrJournalTooBig || r == api::kErrCancelled || r == api::kErrNoMemory
                   ? r
                   : api::kErrNotSupported;
    }
    if (duplicates != 0) {
        Say("%u records of the %s were found twice and taken once.", duplicates, old->LongName());
    }
    // The old blocks are given up once the new tree has been flushed, not before, so no new node
    // could have been written over an unread old one.
    for (uint64_t i = 0; r == api::kOk && i < oldRuns.Count(); ++i) {
        uint32_t vbn = 0;
        uint32_t lbn = 0;
        uint32_t length = 0;
        if (oldRuns.GetEntry(i, &vbn, &lbn, &length) && lbn != HfsRuns::kHole) {
            r = FreeBlocks(lbn, length);
        }
    }
    delete old;
    *slot = fresh;
    return r;
}

}  // namespace VOZD::hfscheck
