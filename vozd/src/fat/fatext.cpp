// Growing a mounted FAT volume in place (codes 29 and 30) after its
// partition grew. A new layout (boot sector, FATs, root) is laid over the
// same device, FAT16 becoming FAT32 and the cluster doubling where the
// count needs it, and every chain is mapped into it: data stay where the
// new cluster grid lines up with them and move otherwise. The mapping is
// computed once in memory (the prepare pass) and then repeated with the
// writes (the real pass), which go through the journal: the old volume
// stays whole until the restart record is.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "vozd/src/fat/fat.h"
#include "vozd/src/fat/fat_fs.h"
#include "vozd/src/fat/fat_journal.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_type_bits.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "voz/vozd/src/fat/fatext";
// Both limits are in bytes, 32 KB and 64 KB, and are compared with sectors per cluster times the
// sector size.
constexpr uint32_t kFat16MaxCluster = 0x8000;
constexpr uint32_t kFat32MaxCluster = 0x10000;

Result Fail(api::IBaseLog* log, Result code, int line) {
    return FatFail(log, code, kSource, line);
}

// Carries out one extend. Extend picks the new layout, creates the destination object on a journal
// and runs Pass twice: Prepare, then DoExtend. A pass rebuilds both cluster bitmaps in BuildMap,
// then walks the tree from the root in ProcessDir, which maps each chain with ReArrangeEntry. The
// two passes have to make identical choices, since the second uses cluster numbers recorded by the
// first. Whatever decides where a cluster goes must therefore start each pass in the same state.
class CFatExtend {
public:
    CFatExtend(CFileSystemFat* src, api::IMessage* sink)
        : m_src(src), m_sink(sink), m_log(src->GetLog()) {}
    // The destination was created on a journal that is local to Extend and gone by now, so nothing
    // may be written through it any more. It is made read-only before it is destroyed.
    ~CFatExtend() {
        if (m_dst != nullptr) {
            m_dst->SetReadOnly(true);
            m_dst->Destroy();
        }
    }
    Result Extend(api::IDeviceRWBlock* device, uint64_t total, const t_BadBlock* bad,
                  uint64_t* type);

private:
    Result Prepare(const t_BadBlock* bad) { return Pass(bad, false); }
    Result DoExtend(const t_BadBlock* bad) { return Pass(bad, true); }
    Result Pass(const t_BadBlock* bad, bool real);
    Result BuildMap(const t_BadBlock* bad, bool real);
    Result AddBadBlocks(const t_BadBlock* bad);
    Result ProcessDir(CFatDir* dir, uint32_t newFirst, bool real, uint32_t depth);
    Result ProcessRoot(bool real);
    Result ProcessEaFile(bool real);
    Result ReArrangeEntry(uint32_t first, uint64_t size, bool isDir, bool real, bool noData,
                          uint32_t* newFirst);
    Result WriteTable(CFatDir* dir, uint32_t newFirst);
    void MarkBlockAsFree(uint32_t first, uint32_t count);
    // The destination cluster holding the first sector of source cluster i
    // (0: none) and whether i is its first source cluster.
    uint32_t DestOf(uint32_t i, bool* starts) const;
    bool Break(bool real);

    CFileSystemFat* m_src;
    CFileSystemFat* m_dst = nullptr;
    api::IMessage* m_sink;
    api::IBaseLog* m_log;
    CFatJournal* m_journal = nullptr;
    // Old clusters per new cluster. The cluster size starts at the old one and only doubles, so
    // this is a power of two and at least 1.
    uint32_t m_ratio = 1;
    uint32_t m_srcSpcShift = 0;  // log2 of the sectors per cluster
    uint32_t m_dstSpcShift = 0;
    // Old clusters in use, bad ones not counted; it is the length of the progress bar for the tree
    // walk.
    uint32_t m_used = 0;
    // One flag per old cluster, set when the prepare pass meets it in a chain. Meeting it again
    // means that two chains share it or that one loops.
    std::vector<bool> m_visited;
    // Filled by the prepare pass and read by the real one, so it must survive BuildMap's resets.
    std::map<uint32_t, uint32_t> m_moved;  // directory's old first cluster -> new
    std::vector<uint8_t> m_buffer;         // one destination cluster
    uint32_t m_eaFirst = 0;                // "EA DATA. SF" of a FAT12/16 root
    uint32_t m_eaNewFirst = 0;
    uint32_t m_eaSlot = 0;
    // The user's answer, taken in the prepare pass and obeyed by both.
    bool m_eaDelete = false;
};

// Goes through the absolute sector, as the two data areas may begin at different places. With 4
// sectors per old cluster and 8 per new one, an old data area at 116 and a new one at 100, old
// cluster 2 is at sector 116, 16 into the new area: new cluster 4, and it starts it. Old cluster 3
// is at 120, also in new cluster 4 but not at its start. Zero comes back both for sectors now
// under the new system area and for those past the last new cluster.
uint32_t CFatExtend::DestOf(uint32_t i, bool* starts) const {
    // Asked for every cluster of both passes: shifts, as both cluster
    // sizes are powers of two.
    const uint64_t sector = (uint64_t(i - 2) << m_srcSpcShift) + m_src->FirstDataSector();
    *starts = false;
    if (sector < m_dst->FirstDataSector()) {
        return 0;
    }
    const uint64_t within = sector - m_dst->FirstDataSector();
    const uint64_t g = (within >> m_dstSpcShift) + 2;
    if (g >= m_dst->MaxLcn()) {
        return 0;
    }
    *starts = (within & ((uint64_t(1) << m_dstSpcShift) - 1)) == 0;
    return uint32_t(g);
}

bool CFatExtend::Break(bool real) {
    // Once the real pass has begun nothing stops it: it only holds its
    // writes, and the journal makes them whole.
    return !real && m_sink != nullptr && m_sink->IsBreak(false);
}

// All the marks are cleared before any test, so that clusters of this block sharing a new cluster
// do not hold each other back. Groups are counted from cluster 2, which works because Extend
// aligns the two grids: with a ratio of 4, cluster 9 gives head 9 - 7 % 4 = 6, and clusters 6 to 9
// are tested. Sources past the end of the old volume count as free.
void CFatExtend::MarkBlockAsFree(uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i) {
        m_src->MarkCluster(i, false);
    }
    for (uint32_t i = first; i < first + count; ++i) {
        bool starts = false;
        const uint32_t g = DestOf(i, &starts);
        if (g == 0) {
            continue;
        }
        // The destination cluster is free once all of its sources are.
        const uint32_t head = i - (i - 2) % m_ratio;
        bool all = true;
        for (uint32_t k = 0; k < m_ratio && all; ++k) {
            all = head + k >= m_src->MaxLcn() || !m_src->IsClusterUsed(head + k);
        }
        if (all) {
            m_dst->MarkCluster(g, false);
        }
    }
}

// Marks bad every new cluster that a bad block touches. Offsets and lengths are in bytes, and the
// list ends at null or at a zero length. With data from sector 100, 8 sectors per cluster and a
// block over sectors 116 to 124 (end is 125), g is 16 / 8 + 2 = 4 and last is 24 / 8 + 2 = 5, so
// clusters 4 and 5 are lost. A block reaching into the system area fails the extend, as that area
// cannot be moved around it.
Result CFatExtend::AddBadBlocks(const t_BadBlock* bad) {
    const uint64_t s = m_dst->SectorSize();
    const uint64_t d = m_dst->FirstDataSector();
    const uint64_t spc = m_dst->SectorsPerCluster();
    for (const t_BadBlock* b = bad; b != nullptr && b->length != 0; ++b) {
        const uint64_t end = (b->offset + b->length) / s;
        const uint64_t start = b->offset / s;
        if (end > 0xFFFFFFFF) {
            return Fail(m_log, api::kErrInvalid, __LINE__);
        }
        if (start < d || end <= d) {
            if (m_log != nullptr) {
                m_log->Trace(2, 0, "Bad block in system area!");
            }
            return Fail(m_log, api::kErrInvalid, __LINE__);
        }
        const uint64_t g = (start - d) / spc + 2;
        // The first block beyond the last cluster ends the loop, so the list has to be in
        // ascending order of offset.
        if (g >= m_dst->MaxLcn()) {
            break;
        }
        uint64_t last = (end - 1 - d) / spc + 2;
        last = std::min<uint64_t>(last, m_dst->MaxLcn() - 1);
        for (uint64_t c = g; c <= last; ++c) {
            m_dst->MarkCluster(uint32_t(c), true);
            const Result r = m_dst->SetFAT(uint32_t(c), kFatBad);
            if (r != api::kOk) {
                return Fail(m_log, r, __LINE__);
            }
        }
    }
    return api::kOk;
}

// Sets up the state both passes start from: old clusters in use are marked in the source bitmap,
// and the new clusters they lie in are marked in the destination's. A new cluster is thus taken
// while even one old cluster inside it is in use, and LookForFreeSpace cannot hand it out until
// MarkBlockAsFree has released the last of them.
Result CFatExtend::BuildMap(const t_BadBlock* bad, bool real) {
    const uint32_t limit = m_src->MaxLcn();
    m_visited.assign(limit, false);
    m_visited[0] = m_visited[1] = true;
    if (real) {
        // The prepare pass left its links in the destination's FAT; the real pass builds them
        // again from nothing.
        const Result r = m_dst->ResetFAT();
        if (r != api::kOk) {
            return Fail(m_log, r, __LINE__);
        }
    }
    if (m_sink != nullptr) {
        m_sink->NewProgress(0, uint64_t(limit), "Scanning FAT...");
    }
    m_src->ClearBitmap();
    m_dst->ClearBitmap();
    m_used = 0;
    // The old FAT in one pass, a chunk of entries at a time.
    std::vector<uint32_t> chunk;
    for (uint32_t i = 2; i < limit; ++i) {
        // A new chunk is read whenever the offset from cluster 2 reaches a multiple of the chunk
        // size; the last one is cut to the entries left.
        if ((i - 2) % kFatScanChunk == 0) {
            chunk.resize(std::min<uint32_t>(kFatScanChunk, limit - i));
            const Result r = m_src->ReadEntries(i, uint32_t(chunk.size()), chunk.data());
            if (r != api::kOk) {
                return Fail(m_log, r, __LINE__);
            }
        }
        const uint32_t v = chunk[(i - 2) % kFatScanChunk];
        // An entry pointing to itself would make an endless chain.
        if (v == i) {
            return Fail(m_log, api::kErrInconsistent, __LINE__);
        }
        if (v == kFatFree) {
            continue;
        }
        bool starts = false;
        const uint32_t g = DestOf(i, &starts);
        // Values from kFatReservedFirst up are marks and not links, so only smaller ones are held
        // against the volume's end.
        if (v < kFatReservedFirst && v >= limit) {
            if (m_log != nullptr) {
                m_log->Trace(2, 0, "FAT is incorrect (out of disk) 0x%x from 0x%x", v, i);
            }
            return Fail(m_log, api::kErrInconsistent, __LINE__);
        }
        if (v == kFatBad) {
            // A bad cluster needs a place in the new data area to stay marked. Where the new
            // system area would cover it, the extend is refused.
            if (g == 0) {
                if (m_log != nullptr) {
                    m_log->Trace(2, 0, "Bad block in system area!");
                }
                return Fail(m_log, api::kErrInvalid, __LINE__);
            }
            m_dst->MarkCluster(g, true);
            const Result r = m_dst->SetFAT(g, kFatBad);
            if (r != api::kOk) {
                return Fail(m_log, r, __LINE__);
            }
        } else {
            ++m_used;
            if (g != 0) {
                m_dst->MarkCluster(g, true);
            }
        }
        // Bad clusters are marked here too, so that ReArrangeEntry does not take them for free
        // room behind a run.
        m_src->MarkCluster(i, true);
    }
    // Data must not land over the old FAT, which is read to the end.
    const uint64_t oldFatEnd = uint64_t(m_src->ReservedSectors()) + m_src->FatSectors();
    const uint64_t newStart = m_dst->FirstDataSector();
    // Happens when the new system area is shorter than the old one, for example when the fixed
    // root goes away. If the old FAT ends at sector 500 and new data begin at 480 with 8 sectors
    // per cluster, count is (20 + 7) / 8 = 3 and new clusters 2 to 4 are withheld.
    if (newStart < m_src->FirstDataSector() && oldFatEnd > newStart) {
        const uint64_t spc = m_dst->SectorsPerCluster();
        const uint64_t count = (oldFatEnd - newStart + spc - 1) / spc;
        for (uint64_t c = 2; c < count + 2 && c < m_dst->MaxLcn(); ++c) {
            m_dst->MarkCluster(uint32_t(c), true);
        }
    }
    const Result r = AddBadBlocks(bad);
    // The search for free space begins at the same cluster in both passes; otherwise the real pass
    // could choose other clusters than those recorded in m_moved.
    m_src->SetHint(2);
    m_dst->SetHint(2);
    return r;
}

// Maps one chain into the destination, a group of `ratio` old clusters to
// one new cluster; the new first cluster goes to `newFirst`.
Result CFatExtend::ReArrangeEntry(uint32_t first, uint64_t size, bool isDir, bool real, bool noData,
                                  uint32_t* newFirst) {
    *newFirst = 0;
    const uint32_t srcC = m_src->ClusterSize();
    // The length comes from the size, rounded up to old clusters. An empty entry gets no chain,
    // and its new first cluster stays 0 whatever the old one was.
    const uint64_t n64 = (size + srcC - 1) / srcC;
    if (n64 == 0) {
        return api::kOk;
    }
    if (first <= 1 || first >= m_src->MaxLcn() || n64 > m_src->MaxLcn()) {
        return Fail(m_log, api::kErrInconsistent, __LINE__);
    }
    const uint32_t n = uint32_t(n64);
    std::vector<FatRun> chain;
    Result r = m_src->GetChain(first, n, uint64_t(n) + 1, &chain, nullptr);
    if (r != api::kOk) {
        return Fail(m_log, r, __LINE__);
    }
    std::vector<uint32_t> clusters;
    clusters.reserve(n);
    for (const FatRun& run : chain) {
        for (uint32_t k = 0; k < run.length; ++k) {
            clusters.push_back(run.lcn + k);
        }
    }
    // The chain must hold exactly as many clusters as the size asks for.
    if (clusters.size() != n) {
        return Fail(m_log, api::kErrInconsistent, __LINE__);
    }
    uint32_t previous = 0;
    for (uint32_t f = 0; f < n; f += m_ratio) {
        const uint32_t m = std::min(m_ratio, n - f);
        // Only the prepare pass checks for shared clusters; the real pass walks the same chains
        // again.
        if (!real) {
            for (uint32_t k = 0; k < m; ++k) {
                if (m_visited[clusters[f + k]]) {
                    if (m_log != nullptr) {
                        m_log->Trace(2, 0, "Cross-linked chain at 0x%x", clusters[f + k]);
                    }
                    return Fail(m_log, api::kErrInconsistent, __LINE__);
                }
                m_visited[clusters[f + k]] = true;
            }
        }
        const uint32_t h = clusters[f];
        // v counts how many of the group's clusters already follow each other on disk from its
        // first one, h.
        uint32_t v = 1;
        while (v < m && clusters[f + v] == h + v) {
            ++v;
        }
        // A directory is later written back in whole new clusters by WriteTable, zeroed tail
        // included, so it needs all `ratio` old clusters behind h. The last group of a file needs
        // only the m clusters it has.
        const uint32_t w = isDir ? m_ratio : m;
        bool starts = false;
        const uint32_t d = DestOf(h, &starts);
        uint32_t target = 0;
        uint32_t moveFrom = m;  // the group's clusters from this one move
        uint32_t moveInto = 0;  // into the destination cluster's slot
        // Data can stay only if h is the first old cluster of a new one. With a ratio of 4 and a
        // chain 10, 11, 20, 21, v is 2. If 12 and 13 are free, 10 and 11 stay and 20 and 21 move
        // in behind them, so moveFrom and moveInto are both 2. If 12 or 13 is taken, the whole
        // group moves to another new cluster.
        if (d != 0 && starts) {
            bool freeAfter = uint64_t(h) + w <= m_src->MaxLcn();
            for (uint32_t k = v; freeAfter && k < w; ++k) {
                freeAfter = !m_src->IsClusterUsed(h + k);
            }
            if (v >= w) {
                target = d;
            } else if (freeAfter) {
                target = d;
                if (v < m) {
                    moveFrom = v;
                    moveInto = v;
                }
            }
        }
        // No place to stay was found, so all of the group moves.
        if (target == 0) {
            moveFrom = 0;
        }
        // Clusters that stay must still be marked as used; one that is not was free in the old FAT
        // or has been given up by an earlier group.
        for (uint32_t k = 0; k < moveFrom && k < m; ++k) {
            if (!m_src->IsClusterUsed(clusters[f + k])) {
                return Fail(m_log, api::kErrInconsistent, __LINE__);
            }
        }
        if (moveFrom < m) {
            // Read what moves before its clusters are given up.
            const bool copy = real && !isDir && !noData;
            if (copy) {
                std::fill(m_buffer.begin(), m_buffer.end(), 0);
                for (uint32_t k = moveFrom; k < m; ++k) {
                    r = m_src->DeviceRead(m_src->ClusterOffset(clusters[f + k]),
                                          m_buffer.data() + size_t(k - moveFrom) * srcC, srcC,
                                          false);
                    if (r != api::kOk) {
                        return Fail(m_log, r, __LINE__);
                    }
                }
            }
            for (uint32_t k = moveFrom; k < m; ++k) {
                if (!m_src->IsClusterUsed(clusters[f + k])) {
                    return Fail(m_log, api::kErrInconsistent, __LINE__);
                }
                // Giving up the old clusters before the search lets the new cluster they lie in be
                // chosen as the target, which is why their data had to be in m_buffer first.
                MarkBlockAsFree(clusters[f + k], 1);
            }
            uint64_t at;
            if (target == 0) {
                uint32_t length = 0;
                r = m_dst->LookForFreeSpace(~0u, 1, &target, &length, 1);
                if (r != api::kOk) {
                    return Fail(m_log, r, __LINE__);
                }
                at = m_dst->ClusterOffset(target);
            } else {
                // Into the free old clusters after the run inside d.
                at = m_dst->ClusterOffset(target) + uint64_t(moveInto) * srcC;
                // These old clusters were free and now hold this chain's data. Marking them keeps
                // a later group from counting them as free room.
                for (uint32_t k = moveInto; k < moveInto + (m - moveFrom); ++k) {
                    m_src->MarkCluster(h + k, true);
                }
            }
            if (copy) {
                r = m_dst->DeviceWrite(at, m_buffer.data(), size_t(m - moveFrom) * srcC, false);
                if (r != api::kOk) {
                    return Fail(m_log, r, __LINE__);
                }
            }
        }
        // The group's new cluster is linked behind the one before it, or reported as the chain's
        // first. Both passes write these links, since WriteTable and ProcessEaFile follow them
        // through the destination's FAT.
        if (previous == 0) {
            *newFirst = target;
        } else {
            r = m_dst->SetFAT(previous, target);
            if (r != api::kOk) {
                return Fail(m_log, r, __LINE__);
            }
        }
        previous = target;
        if (m_sink != nullptr) {
            m_sink->StepIt(m);
        }
        if (Break(real)) {
            return api::kErrCancelled;
        }
    }
    r = m_dst->SetFAT(previous, kFatEoc);
    return r != api::kOk ? Fail(m_log, r, __LINE__) : api::kOk;
}

// A directory's table, its cluster numbers already the destination's, onto
// its new chain; the rest of the last cluster is zeroed.
Result CFatExtend::WriteTable(CFatDir* dir, uint32_t newFirst) {
    std::vector<FatRun> runs;
    Result r = m_dst->GetChain(newFirst, 0, m_dst->MaxLcn(), &runs, nullptr);
    if (r != api::kOk) {
        return Fail(m_log, r, __LINE__);
    }
    const uint64_t clusters = runs.empty() ? 0 : uint64_t(runs.back().vcn) + runs.back().length;
    const uint64_t bytes = clusters * m_dst->ClusterSize();
    std::vector<uint8_t> table(size_t(bytes), 0);
    const size_t n = std::min<size_t>(table.size(), size_t(dir->SlotCount()) * 32);
    std::memcpy(table.data(), dir->Table(), n);
    r = m_dst->ReadWriteClusters(true, runs, 0, table.data(), table.size());
    return r != api::kOk ? Fail(m_log, r, __LINE__) : api::kOk;
}

// Children first: a directory's new chain is known only after its own
// children moved; their ".." comes from the prepare pass's record.
Result CFatExtend::ProcessDir(CFatDir* dir, uint32_t newFirst, bool real, uint32_t depth) {
    // A damaged tree may contain itself; the limit ends such a recursion.
    if (depth > 256) {
        return Fail(m_log, api::kErrInconsistent, __LINE__);
    }
    const bool isRoot = dir->GetParent() == nullptr;
    FATSearchInfo set;
    // The search goes on behind the short entry, the last slot of a set, so that long-name slots
    // are not visited again.
    for (uint32_t from = 0; dir->NextSet(from, &set, false); from = set.shortSlot + 1) {
        if (Break(real)) {
            return api::kErrCancelled;
        }
        const uint32_t first = m_src->GetStartLcn(set.entry);
        const bool isDirEntry = (set.entry[11] & 0x10) != 0;
        uint32_t moved = 0;
        Result r;
        if (isDirEntry) {
            CFSObject* object = nullptr;
            r = dir->OpenEntry(set, &object);
            if (r != api::kOk) {
                return Fail(m_log, r, __LINE__);
            }
            auto* child = static_cast<CFatDir*>(object);
            uint32_t childFirst = 0;
            if (real) {
                // For /A/B, B's table is written while A is still being walked, and A is mapped
                // only afterwards. B's ".." therefore takes A's new cluster from what the prepare
                // pass recorded under A's old one.
                const auto it = m_moved.find(first);
                childFirst = it != m_moved.end() ? it->second : 0;
            }
            r = ProcessDir(child, childFirst, real, depth + 1);
            if (r == api::kOk) {
                r = ReArrangeEntry(first, child->GetSizeBytes(), true, real, false, &moved);
            }
            if (r == api::kOk && !real) {
                m_moved[first] = moved;
            }
            if (r == api::kOk && real) {
                if (child->SlotCount() > 0 && std::memcmp(child->Slot(0), ".          ", 11) == 0) {
                    m_dst->SetStartLcn(child->Slot(0), moved);
                }
                if (child->SlotCount() > 1 && std::memcmp(child->Slot(1), "..         ", 11) == 0) {
                    // By FAT convention ".." holds 0 when the parent is the root, even on FAT32,
                    // where the root has a cluster number.
                    m_dst->SetStartLcn(child->Slot(1), isRoot ? 0 : newFirst);
                }
                r = WriteTable(child, moved);
            }
            // The child is closed on failure too, and only after WriteTable, which reads its
            // table. An error from the work takes precedence over one from closing.
            const Result c = dir->CloseDir(child);
            if (r != api::kOk || c != api::kOk) {
                return r != api::kOk ? r : c;
            }
        } else {
            const uint64_t size = base::LoadLe32(set.entry + 28);
            const bool ea =
                isRoot && m_src->RootCluster() == 0 && FatIsShortName(set, "EA DATA. SF");
            const bool noData = isRoot && FatIsSystemFile(set);
            if (ea) {
                m_eaFirst = first;
                m_eaSlot = set.shortSlot;
                // On FAT12/16 this word is the handle of an entry's extended attributes, and the
                // file that stores them must not have any itself.
                if ((set.entry[20] | set.entry[21] << 8) != 0) {
                    if (m_sink != nullptr) {
                        m_sink->PutMessage(2, "\"EA DATA. SF\" is invalid");
                    }
                    return Fail(m_log, api::kErrInconsistent, __LINE__);
                }
            }
            r = first == 0 ? api::kOk : ReArrangeEntry(first, size, false, real, noData, &moved);
            if (r != api::kOk) {
                return r;
            }
            if (ea) {
                m_eaNewFirst = moved;
            }
        }
        if (real) {
            // The entry in the destination's form (FAT32 keeps the high word
            // where FAT16 kept an extended-attribute handle).
            m_dst->SetStartLcn(dir->Slot(set.shortSlot), moved);
        }
    }
    // The root comes last: all its entries are updated by now, and a deleted attribute file has
    // returned its clusters before the root looks for its own.
    if (isRoot) {
        Result r = ProcessEaFile(real);
        if (r == api::kOk) {
            r = ProcessRoot(real);
        }
        return r;
    }
    return api::kOk;
}

// "EA DATA. SF" holds OS/2 attributes only FAT12/16 know: on the way to
// FAT32 it may go, on the user's word. A cluster-size change on FAT16 would
// need its tables rebuilt; such an extend is refused before the real pass.
Result CFatExtend::ProcessEaFile(bool real) {
    if (m_eaFirst == 0) {
        return api::kOk;
    }
    auto* root = static_cast<CFatDir*>(m_src->GetRoot());
    // Asked in the prepare pass only, where nothing is on disk yet. Without a sink, or with any
    // other answer, the file is kept.
    if (!real && m_dst->RootCluster() != 0 && m_sink != nullptr) {
        const int32_t answer = m_sink->MessageBox(
            4,
            "Your FAT contains extended file attributes in file \"EA DATA. SF\"\nDue to "
            "convertation to FAT32 this file becames unnecessary\nDo you want to delete this "
            "file?");
        m_eaDelete = answer == 6;
    }
    if (m_eaDelete) {
        if (real) {
            // 0xE5 in the first byte of a name marks the slot as deleted. It is set in the real
            // pass alone, so that the prepare pass leaves the root's table as it was.
            root->Slot(m_eaSlot)[0] = 0xE5;
        }
        // Its new chain goes back to the free space.
        std::vector<FatRun> runs;
        // Done in both passes, so that the allocations which follow see the same free clusters
        // each time.
        Result r = m_eaNewFirst == 0
                       ? api::kOk
                       : m_dst->GetChain(m_eaNewFirst, 0, m_dst->MaxLcn(), &runs, nullptr);
        for (const FatRun& run : runs) {
            for (uint32_t k = 0; r == api::kOk && k < run.length; ++k) {
                r = m_dst->SetFAT(run.lcn + k, kFatFree);
                m_dst->MarkCluster(run.lcn + k, false);
            }
        }
        return r != api::kOk ? Fail(m_log, r, __LINE__) : api::kOk;
    }
    if (m_dst->RootCluster() == 0 && m_ratio > 1) {
        if (m_sink != nullptr) {
            m_sink->PutMessage(2, "File \"EA DATA. SF\" can not follow a new cluster size");
        }
        return Fail(m_log, api::kErrNotSupported, __LINE__);
    }
    return api::kOk;
}

// Three cases. A FAT16 destination gets the table in its fixed root area. A FAT32 root is mapped
// like any other directory. A fixed root going to FAT32 gets a new chain: 512 entries are 16384
// bytes, or 4 clusters of 4096, and even an empty root gets one.
Result CFatExtend::ProcessRoot(bool real) {
    auto* root = static_cast<CFatDir*>(m_src->GetRoot());
    if (m_dst->RootCluster() == 0) {
        if (m_src->RootCluster() != 0) {
            if (m_log != nullptr) {
                m_log->Trace(2, 0, "FAT32 => FAT16 is not possible");
            }
            return Fail(m_log, api::kErrInvalid, __LINE__);
        }
        if (!real) {
            return api::kOk;
        }
        // The new root area may differ in size from the old one: what is left over is zero, and
        // what does not fit is cut off.
        std::vector<uint8_t> table(size_t(m_dst->RootSectors()) * m_dst->SectorSize(), 0);
        std::memcpy(table.data(), root->Table(),
                    std::min<size_t>(table.size(), size_t(root->SlotCount()) * 32));
        const Result r = m_dst->WriteFixedRoot(table);
        return r != api::kOk ? Fail(m_log, r, __LINE__) : api::kOk;
    }
    uint32_t first = 0;
    Result r;
    if (m_src->RootCluster() != 0) {
        r = ReArrangeEntry(m_src->RootCluster(), root->GetSizeBytes(), true, real, false, &first);
    } else {
        const uint64_t bytes = root->GetSizeBytes();
        const uint32_t count = uint32_t((bytes + m_dst->ClusterSize() - 1) / m_dst->ClusterSize());
        std::vector<FatRun> runs;
        r = m_dst->ExtendChain(&runs, std::max<uint32_t>(count, 1), &first);
    }
    if (r != api::kOk) {
        return Fail(m_log, r, __LINE__);
    }
    m_dst->SetRootCluster(first);
    return real ? WriteTable(root, first) : api::kOk;
}

Result CFatExtend::Pass(const t_BadBlock* bad, bool real) {
    Result r = BuildMap(bad, real);
    if (r != api::kOk) {
        return r;
    }
    if (m_sink != nullptr) {
        m_sink->NewProgress(0, std::max<uint64_t>(m_used, 1),
                            real ? "Modifying FAT on disk" : "Modifying FAT in memory");
    }
    // The walk sets it again if the file is there.
    m_eaFirst = 0;
    auto* root = static_cast<CFatDir*>(m_src->GetRoot());
    r = ProcessDir(root, 0, real, 0);
    if (r != api::kOk) {
        return r;
    }
    if (!real) {
        return api::kOk;
    }
    // Every FAT entry in place, then the boot area: the journal writes
    // sector 0 last.
    r = m_dst->FlushFat();
    if (r == api::kOk) {
        r = m_dst->WriteBoot(true);
    }
    return r != api::kOk ? Fail(m_log, r, __LINE__) : api::kOk;
}

// Chooses the layout, proves it in memory, then lets the journal collect the writes and commits
// them. `total` is in sectors; `type` receives the resulting file system type, which differs from
// the old one when a FAT12/16 volume had to become FAT32.
Result CFatExtend::Extend(api::IDeviceRWBlock* device, uint64_t total, const t_BadBlock* bad,
                          uint64_t* type) {
    const uint32_t s = m_src->SectorSize();
    const uint32_t fats = m_src->NumFats();
    const bool fromFat32 = m_src->RootCluster() != 0;
    uint32_t spc = m_src->SectorsPerCluster();
    uint32_t fatSize = 0, reserved = 0, root = 0, clusters = 0;
    bool fat32 = fromFat32;
    if (!fromFat32) {
        // The cluster size starts at the old one and doubles until the count fits. The break comes
        // before the loop's own doubling, so spc keeps the value that fitted. If none up to 32 KB
        // does, FAT32 is tried, again from the old cluster size.
        for (; spc * s <= kFat16MaxCluster && clusters == 0; spc *= 2) {
            clusters =
                GetFat16Clusters(total, spc, fats, m_src->RootSectors(), s, false, &root, &fatSize);
            if (clusters != 0) {
                break;
            }
        }
        reserved = 1;
        fat32 = clusters == 0;
        if (fat32) {
            spc = m_src->SectorsPerCluster();
        }
    }
    if (fat32) {
        const uint32_t want = fromFat32 ? m_src->ReservedSectors() : 32;
        root = 0;
        for (; spc * s <= kFat32MaxCluster && clusters == 0; spc *= 2) {
            clusters = GetFat32Clusters(total, spc, fats, want, s, false, &reserved, &fatSize);
            if (clusters != 0) {
                break;
            }
        }
        if (clusters == 0) {
            uint32_t hundredths = 0;
            const uint64_t gb = FormatSizeGb(total * s, &hundredths);
            if (m_sink != nullptr) {
                m_sink->MessageBox(0, "Impossible to increase FAT to size %u.%02u Gb", uint32_t(gb),
                                   hundredths);
            }
            if (m_log != nullptr) {
                m_log->Trace(2, 0, "Impossible to increase FAT to size %u.%02lu Gb", uint32_t(gb),
                             static_cast<unsigned long>(hundredths));
            }
            return Fail(m_log, api::kErrInvalid, __LINE__);
        }
    }
    if (fat32 != fromFat32 || m_src->GetVozdFsType() == kFsFat12) {
        if (m_log != nullptr) {
            m_log->Trace(16, 6, "We have to upgrade volume to FAT32");
        }
    }
    // The new data area starts where the old grid lines up with the new one.
    const uint32_t d = m_src->FirstDataSector();
    uint32_t u = fatSize * fats + reserved + root;
    // spc is a power of two, so the remainder is right even when u is larger than d and the
    // subtraction wraps. With d = 545, u = 2032 and spc = 8, v is 1: u becomes 2033, and the 1488
    // sectors between the two starts are exactly 186 clusters. DestOf and MarkBlockAsFree depend
    // on this.
    const uint32_t v = (d - u) % spc;
    if (v != 0) {
        if (fat32) {
            reserved += v;
        } else {
            root += v;
            // The boot sector keeps the number of root entries in 16 bits. The surplus is taken
            // off in whole clusters to preserve the alignment: with 512-byte sectors, spc = 8 and
            // root = 4100, the excess over 4096 is 4, rounded up to 8, which leaves 4092 sectors
            // or 65472 entries.
            if (uint64_t(root) * s / 32 >= 65536) {
                uint32_t excess = root - (0x200000 / s);
                excess = (excess + spc - 1) / spc * spc;
                root -= excess;
                u -= excess;
            }
        }
        u += v;
    }
    if (reserved > 0xFFFF || (!fat32 && uint64_t(root) * s / 32 > 0xFFFF)) {
        return Fail(m_log, api::kErrInvalid, __LINE__);
    }
    CFileSystem* made = fat32 ? CreateFsFat32(m_src->GetMemMgr(), m_src->GetStringManager(),
                                              m_src->GetTimeSource(), m_log)
                              : CreateFsFat16(m_src->GetMemMgr(), m_src->GetStringManager(),
                                              m_src->GetTimeSource(), m_log);
    if (made == nullptr) {
        return Fail(m_log, api::kErrNoMemory, __LINE__);
    }
    m_dst = static_cast<CFileSystemFat*>(made);
    CFatJournal journal(device, m_log);
    m_journal = &journal;
    // What the old volume uses: its system area and its used clusters.
    journal.Protect(0, uint64_t(d) * s);
    // Neighbouring used clusters are protected as one range. This has to happen before Prepare,
    // which clears the bitmap and then gives up clusters in it.
    for (uint32_t c = 2; c < m_src->MaxLcn();) {
        if (!m_src->IsClusterUsed(c)) {
            ++c;
            continue;
        }
        uint32_t e = c;
        while (e < m_src->MaxLcn() && m_src->IsClusterUsed(e)) {
            ++e;
        }
        journal.Protect(m_src->ClusterOffset(c), uint64_t(e - c) * m_src->ClusterSize());
        c = e;
    }
    uint32_t serial = 0;
    std::memcpy(&serial, m_src->GetSerialNum(), 4);
    Result r = m_dst->Create(&journal, m_src->GetBIOSDriveNumber(), serial, m_src->GetBootLabel(),
                             total, spc, fatSize, fats, root, reserved);
    if (r != api::kOk) {
        return Fail(m_log, r, __LINE__);
    }
    if (fat32 != fromFat32) {
        FatPutBootCode(m_dst->BootImage(), true, 0);
    }
    // The destination works out its own data start. If it differed from u, the two cluster grids
    // would no longer line up.
    if (m_dst->FirstDataSector() != u) {
        if (m_log != nullptr) {
            m_log->Trace(2, 0, "Internal error");
        }
        return Fail(m_log, api::kErrInvalid, __LINE__);
    }
    m_ratio = m_dst->ClusterSize() / m_src->ClusterSize();
    m_srcSpcShift = m_src->ClusterShift() - m_src->SectorShift();
    m_dstSpcShift = m_dst->ClusterShift() - m_dst->SectorShift();
    if (m_ratio > 1 && m_log != nullptr) {
        m_log->Trace(16, 6, "We have to increase cluster size");
    }
    m_src->TraceFatInfo("source");
    m_dst->TraceFatInfo("destination");
    m_buffer.assign(m_dst->ClusterSize(), 0);
    // Both volumes only read and write through the journal from here.
    api::IDeviceRWBlock* own = m_src->SwapDevice(&journal);
    r = Prepare(bad);
    if (r == api::kOk) {
        r = DoExtend(bad);
    }
    m_src->SwapDevice(own);
    // Reached with success only after both passes; a failed or cancelled extend commits nothing.
    if (r == api::kOk) {
        r = journal.Commit(m_src->RestartSaver());
    }
    m_journal = nullptr;
    *type = fat32 ? kFsFat32 : kFsFat16;
    return r;
}

}  // namespace

// The sector count is a 32-bit field, so with 512-byte sectors the answer is 512 bytes short of 2
// TB. `out` must have room for 8 bytes.
Result CFileSystemFat::OnQueryFsExtend(void* out, size_t* returned) {
    const uint64_t largest = uint64_t(0xFFFFFFFF) << m_sectorShift;
    std::memcpy(out, &largest, 8);
    *returned = 8;
    return api::kOk;
}

// Sizes are in bytes and are rounded down to whole sectors; asking for the present size succeeds
// without doing anything. The partition must have grown already, as the device has to reach the
// new end.
Result CFileSystemFat::ExtendVolume(api::IMessage* sink, bool verify, uint64_t newSize,
                                    api::IRestartSaver* saver) {
    const SaverHold hold(this, saver);
    if (m_readOnly || m_pDevice->IsReadOnly()) {
        return LogError(api::kErrReadOnly, __LINE__);
    }
    // The 16-bit count is used when it is not zero; larger volumes keep theirs in the 32-bit
    // field.
    const uint64_t current = m_boot.BPB_TotSec16 != 0 ? m_boot.BPB_TotSec16 : m_boot.BPB_TotSec32;
    const uint64_t total = newSize >> m_sectorShift;
    if (total > 0xFFFFFFFF) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "FAT Volumes can not be greater than 2^32 sectors");
        }
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (total < current) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(16, 6, "FAT resize down is not implemented");
        }
        return LogError(api::kErrNotSupported, __LINE__);
    }
    if (total == current) {
        return api::kOk;
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "Resize FAT volume 0x%x -> 0x%x", uint32_t(current), uint32_t(total));
    }
    if (m_pDevice->GetNumberOfBytes() < (total << m_sectorShift)) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "RWBlock do not have an access to new sectors");
        }
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (RefuseIfHibernated(sink) != api::kOk) {
        return LogError(api::kErrObjectsOpen, __LINE__);
    }
    // Pending changes have to be on the device first, because the extend reads the old volume from
    // there.
    Result r = Flush(false);
    if (r != api::kOk) {
        return LogError(r, __LINE__);
    }
    if (sink != nullptr) {
        sink->OpenBar("Extending FAT...");
    }
    t_BadBlock* bad = nullptr;
    if (verify) {
        // Only the sectors being added are checked. The bad ones come back as a list that belongs
        // to this call and is freed after the work.
        r = VerifyBytes(current << m_sectorShift, (total - current) << m_sectorShift, m_pDevice,
                        GetMemMgr(), sink, "", &bad);
    }
    uint64_t type = GetVozdFsType();
    if (r == api::kOk) {
        // Both objects only read here: every write goes to the journal.
        m_readOnly = true;
        FatCopyBufferScope keep(this);
        // The worker lives only to the end of this block, so the destination object is destroyed
        // before Revive reopens this one with the type it now has.
        CFatExtend work(this, sink);
        r = work.Extend(m_pDevice, total, bad, &type);
    }
    GetMemMgr()->Free(bad);
    if (r == api::kOk) {
        r = Revive(this, type);
        if (r == api::kOk) {
            r = WriteFsInfo();
        }
    } else {
        // The old volume is whole; this object's tables are read again.
        m_readOnly = false;
        // Needed because the passes rebuild this object's cluster bitmap, and the real one changes
        // the root's table in memory.
        if (ReInit(0, nullptr) == api::kOk && m_pRoot != nullptr) {
            static_cast<CFatDir*>(m_pRoot)->Load();
        }
    }
    if (sink != nullptr) {
        sink->CloseBar();
    }
    return r;
}

}  // namespace VOZD
