// The second NTFS defragmenter. The analysis (shared with the first engine)
// refuses an inconsistent volume and lists every fragment; the plan packs
// the files in the requested order behind the fixed metadata, and the move
// cycle brings piece after piece to its target, parking what stands in its
// way. The special files are emptied first and get their space back on
// every way out.
#include "vozd/src/ntfs/ntdfrg2.h"

#include <algorithm>
#include <cstring>

#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs_resize.h"
#include "vozd/src/qsort_ex.h"

namespace VOZD {

namespace {

// This is 32 MiB. The size in clusters depends on the volume and is worked out in Init.
constexpr uint32_t kMoveBuffer = 0x2000000;
// More pieces than this (and than the file has fragments) is refused.
constexpr uint32_t kMaxPieces = 20;
// A parked self-overlap and the moves of phase 3 before phase 1 again.
constexpr uint32_t kPhaseBatch = 4096;
constexpr uint32_t kMirrorRecord = 1;
constexpr uint32_t kLogFileRecord = 2;
constexpr uint32_t kBitmapRecord = 6;
constexpr uint32_t kBootRecord = 7;
constexpr uint32_t kBadClusRecord = 8;
constexpr uint32_t kSecureRecord = 9;
// The names follow the order of m_special, because ProcessSkip uses one index for both.
const char* const kSpecialShort[kDefragSpecialFiles] = {"pagefile", "hiberfil", "swapfile"};

// QsortEx hands its callbacks two indexes and one untyped pointer, so the item list and the
// ordering options travel together in this structure. It has to outlive the sort call.
struct SortContext {
    std::vector<NtfsDfrgItem2>* items;
    uint64_t options;
};

int CompareAt(size_t a, size_t b, void* context) {
    auto* c = static_cast<SortContext*>(context);
    return CmpItemsEx((*c->items)[a], (*c->items)[b], c->options);
}

void SwapAt(size_t a, size_t b, void* context) {
    auto* c = static_cast<SortContext*>(context);
    SwpItemsEx((*c->items)[a], (*c->items)[b]);
}

}  // namespace

// A negative result puts a first. $Boot goes ahead of everything whatever the options say, and
// compares equal to itself. The options then decide in turn: directories, size, time. With no
// ordering option set, all other items compare equal and their order is left to the sort.
int CmpItemsEx(const NtfsDfrgItem2& a, const NtfsDfrgItem2& b, uint64_t options) {
    if (a.record == kBootRecord)
        return b.record == kBootRecord ? 0 : -1;
    if (b.record == kBootRecord)
        return 1;
    const bool aDir = (a.key & kDefragKeyDirectory) != 0;
    const bool bDir = (b.key & kDefragKeyDirectory) != 0;
    if ((options & (kDefragOrderDirsFirst | kDefragOrderDirsLast)) != 0 && aDir != bDir) {
        // dirFirst is the answer for directories in front, and the other option just negates it.
        // With directories last, a directory a against a file b gives dirFirst -1 and so returns
        // 1, which puts a behind b.
        const int dirFirst = aDir ? -1 : 1;
        return (options & kDefragOrderDirsFirst) != 0 ? dirFirst : -dirFirst;
    }
    if ((options & kDefragOrderSmallFirst) != 0) {
        if (a.clusters != b.clusters)
            return a.clusters < b.clusters ? -1 : 1;
    } else if ((options & kDefragOrderLargeFirst) != 0) {
        if (a.clusters != b.clusters)
            return a.clusters > b.clusters ? -1 : 1;
    }
    // The directory flag shares the key with the time value. It is masked off, as otherwise the
    // flag would weigh in the comparison of times.
    const uint32_t aTime = a.key & ~kDefragKeyDirectory;
    const uint32_t bTime = b.key & ~kDefragKeyDirectory;
    if ((options & kDefragOrderOldFirst) != 0) {
        if (aTime != bTime)
            return aTime < bTime ? -1 : 1;
    } else if ((options & kDefragOrderNewFirst) != 0) {
        if (aTime != bTime)
            return aTime > bTime ? -1 : 1;
    }
    return 0;
}

// The whole item is exchanged, record number included, so unlike the first engine's order there is
// no second array to keep in step.
void SwpItemsEx(NtfsDfrgItem2& a, NtfsDfrgItem2& b) {
    const NtfsDfrgItem2 t = a;
    a = b;
    b = t;
}

CNtfsDfrg::CNtfsDfrg(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time)
    : CNtfsDefragBase(mm, sm, time), m_reserved(mm) {
    m_refuseBadRuns = true;
}

CNtfsDfrg::~CNtfsDfrg() {
    // The base teardown may free clusters: no call back into a half-gone
    // engine.
    if (m_ClusterBitmap != nullptr && m_ClusterBitmap->m_pChangeCtx == this) {
        // The callback is taken out just when this object is its context. A bitmap that reports to
        // somebody else keeps its setting.
        m_ClusterBitmap->m_pfnChange = nullptr;
        m_ClusterBitmap->m_pChangeCtx = nullptr;
    }
    Memory()->Free(m_buffer);
    m_buffer = nullptr;
    api::IBaseLog* log = GetLog();
    // The counters run during phases 1 to 3, so a run that ended before the move cycle logs no
    // statistic.
    if (log != nullptr && m_reads != 0) {
        log->Trace(16, 6, "Safe defrag NTFS statistic:");
        log->Trace(16, 6, " Reads :  %llx bytes in %llx requests", (unsigned long long)m_readBytes,
                   (unsigned long long)m_reads);
        log->Trace(16, 6, " Writes:  %llx bytes in %llx requests", (unsigned long long)m_writeBytes,
                   (unsigned long long)m_writes);
    }
    m_reserved.RemoveAll();
}

Result CNtfsDfrg::Init(api::IDeviceRWBlock* device, api::IMessage* sink,
                       const VOZD_FS_DEFRAG* request) {
    // The mount comes first, since the cluster size it finds is needed to measure the buffer
    // below. A failed mount returns before the buffer is allocated; once allocated, the buffer
    // belongs to the object and the destructor frees it.
    Result r = MountForDefrag(device, sink, request);
    if (r != 0)
        return r;
    m_moveNotices = request != nullptr && request->moveCode != 0;
    InstallBitmapCallback();
    m_buffer = static_cast<uint8_t*>(Memory()->Malloc(kMoveBuffer, 0));
    if (m_buffer == nullptr)
        return api::kErrNoMemory;
    // With clusters of 4 KiB m_ClusterBits is 12, and 0x2000000 >> 12 gives 8192 clusters per
    // buffer load.
    m_bufferClusters = kMoveBuffer >> m_ClusterBits;
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "Buffer for moving data contains %x clusters, %x bytes",
                        m_bufferClusters, kMoveBuffer);
    return 0;
}

// The callback sits on the bitmap object, not on the volume. It must be installed again whenever a
// mount brings a new bitmap: after Init, after AllowWrites and after the remount in
// RebuildMftBase. Without it, clusters freed by a record write would stay in the fragment list.
void CNtfsDfrg::InstallBitmapCallback() {
    if (m_ClusterBitmap == nullptr)
        return;
    m_ClusterBitmap->m_pfnChange = &CNtfsDfrg::SpBitmapCallBack;
    m_ClusterBitmap->m_pChangeCtx = this;
}

// Keeps the fragment list true when writing a file record gives clusters back. Allocations are
// ignored, and so are frees outside kRecordWrite: while attribute data move, MoveClusters updates
// the list by itself, and handling the same clusters here too would remove them twice.
void CNtfsDfrg::SpBitmapCallBack(uint64_t first, uint64_t count, int32_t used, void* context) {
    auto* self = static_cast<CNtfsDfrg*>(context);
    if (self == nullptr || used != 0 || (self->m_engineFlags & kRecordWrite) == 0)
        return;
    // Whatever listed piece the driver gives back is no more to be moved.
    const uint64_t end = first + count;
    // The walk goes over the freed range and jumps across clusters that no listed piece covers. If
    // 100 to 149 are freed and one piece covers 120 to 129, c jumps from 100 to 120, n becomes 10,
    // and the walk goes on at 130.
    uint64_t c = first;
    while (c < end && c < self->m_TotalClusters) {
        size_t i = 0;
        if (!self->IndexOf(uint32_t(c), &i)) {
            auto it =
                std::upper_bound(self->m_positions.begin(), self->m_positions.end(), uint32_t(c),
                                 [](uint32_t x, const NtfsDfrgPosition& p) { return x < p.first; });
            if (it == self->m_positions.end())
                return;
            c = it->first;
            continue;
        }
        // A copy is taken because RemoveRange changes or erases the entry, while its bounds and
        // its target are still needed afterwards.
        const NtfsDfrgPosition p = self->m_positions[i];
        const uint32_t n = uint32_t(std::min<uint64_t>(end, uint64_t{p.first} + p.length) - c);
        const bool atTarget = self->m_details[i].target == p.first;
        if (self->RemoveRange(uint32_t(c), n) != 0)
            return;
        // The clamp keeps the unsigned counter from wrapping below zero. A piece that was still
        // waiting to move was part of the progress total, so its clusters count as done; one
        // already at its target was not.
        self->m_toProcess -= std::min<uint64_t>(self->m_toProcess, n);
        if (!atTarget && self->m_sink != nullptr)
            self->m_sink->StepIt(n);
        c += n;
    }
}

Result CNtfsDfrg::ReadWriteBytes(uint64_t offset, uint64_t length, void* buffer, RW_CMD cmd) {
    // Counts the traffic of the move cycle for the statistic in the destructor. Analysis and
    // planning run before phase 1 and the closing work runs in phase 4, so neither is counted. A
    // request counts when it is issued, whether or not it succeeds.
    if (m_phase >= 1 && m_phase <= 3) {
        if (cmd == RW_READ) {
            ++m_reads;
            m_readBytes += length;
        } else {
            ++m_writes;
            m_writeBytes += length;
        }
    }
    return CFileSystemNtfs::ReadWriteBytes(offset, length, buffer, cmd);
}

// ---------------------------------------------------------------------------
// The fragment list

Result CNtfsDfrg::ReserveRange(uint32_t count) {
    // Room is made in both vectors before an entry goes in, because m_positions and m_details are
    // parallel and must keep the same length and order. Growth starts at 1024 entries and then
    // doubles: with 1024 entries in place, one more raises the capacity to 2048. Running out of
    // memory becomes a result code here.
    const size_t need = m_positions.size() + count;
    if (need <= m_positions.capacity())
        return 0;
    size_t capacity = m_positions.size() > 512 ? m_positions.size() * 2 : 1024;
    capacity = std::max(capacity, need);
    try {
        m_positions.reserve(capacity);
        m_details.reserve(capacity);
    } catch (const std::bad_alloc&) {
        return api::kErrNoMemory;
    }
    return 0;
}

// Finds the listed piece that covers a cluster by binary search for the last piece starting at or
// before it. The list must be sorted by first cluster and free of overlaps, which holds after
// SortByCluster but not while Plan keeps it in file order. With pieces 10 to 14 and 20 to 24,
// cluster 14 gives index 0 and cluster 15 gives false. On false *index is left alone.
bool CNtfsDfrg::IndexOf(uint32_t cluster, size_t* index) const {
    auto it = std::upper_bound(m_positions.begin(), m_positions.end(), cluster,
                               [](uint32_t c, const NtfsDfrgPosition& p) { return c < p.first; });
    if (it == m_positions.begin())
        return false;
    --it;
    if (cluster - it->first >= it->length)
        return false;
    *index = size_t(it - m_positions.begin());
    return true;
}

// Adds a piece to the list sorted by cluster and merges it with its neighbours where it can. A
// target of 0 means that the piece is where it belongs, and its own first cluster is stored as the
// target. Lengths of 0 are accepted and add nothing.
Result CNtfsDfrg::InsertRange(uint32_t first, uint32_t fileOffset, uint32_t length, uint32_t owner,
                              uint32_t target) {
    if (length == 0)
        return 0;
    size_t at = 0;
    // Overlaps are refused in two steps: here when the new piece starts inside a listed one, and
    // below when its end reaches into the following one. IndexOf and the cycle rely on each
    // cluster having at most one entry.
    if (IndexOf(first, &at))
        return api::kErrInvalid;
    const size_t next =
        size_t(std::upper_bound(m_positions.begin(), m_positions.end(), first,
                                [](uint32_t c, const NtfsDfrgPosition& p) { return c < p.first; }) -
               m_positions.begin());
    if (next < m_positions.size() && first + length > m_positions[next].first)
        return api::kErrInvalid;
    const uint32_t own = target == 0 ? first : target;
    // Two pieces join when they continue each other on disk, in the file
    // and in their targets.
    auto joins = [&](size_t low, uint32_t highFirst, uint32_t highOffset, uint32_t highTarget) {
        // Targets have to continue as well, since a merged entry holds a single target for its
        // whole length. Two pieces that touch on disk but are bound for different places must stay
        // apart.
        const NtfsDfrgPosition& p = m_positions[low];
        const NtfsDfrgDetail& d = m_details[low];
        return d.owner == owner && p.first + p.length == highFirst &&
               d.fileOffset + p.length == highOffset &&
               (d.target == kNoTarget
                    ? highTarget == kNoTarget
                    : highTarget != kNoTarget && d.target + p.length == highTarget);
    };
    // The piece above is tried first. It is extended downwards, so its first cluster, file offset
    // and target all become those of the new piece.
    if (next < m_positions.size() && m_details[next].owner == owner &&
        first + length == m_positions[next].first &&
        fileOffset + length == m_details[next].fileOffset && m_details[next].target != kNoTarget &&
        own + length == m_details[next].target) {
        m_positions[next].first = first;
        m_positions[next].length += length;
        m_details[next].fileOffset = fileOffset;
        m_details[next].target = own;
        // The new piece may also have closed the hole to the piece below. With 100 to 103 and 108
        // to 111 listed, adding a fitting 104 to 107 first makes 104 to 111 and then 100 to 111,
        // and the upper entry is erased. The lower entry keeps its offset and target, as it still
        // begins at the same place.
        if (next > 0 && joins(next - 1, first, fileOffset, own)) {
            m_positions[next - 1].length += m_positions[next].length;
            m_positions.erase(m_positions.begin() + ptrdiff_t(next));
            m_details.erase(m_details.begin() + ptrdiff_t(next));
        }
        return 0;
    }
    // Joining to the piece below changes nothing but its length.
    if (next > 0 && joins(next - 1, first, fileOffset, own)) {
        m_positions[next - 1].length += length;
        return 0;
    }
    const Result r = ReserveRange(1);
    if (r != 0)
        return r;
    m_positions.insert(m_positions.begin() + ptrdiff_t(next), NtfsDfrgPosition{first, length});
    m_details.insert(m_details.begin() + ptrdiff_t(next), NtfsDfrgDetail{owner, fileOffset, own});
    return 0;
}

// Takes clusters out of one listed piece. The range has to lie within a single piece, else
// kErrInvalid comes back and the list is unchanged; callers with longer ranges cut them at piece
// borders first, as MoveClusters and SpBitmapCallBack do.
Result CNtfsDfrg::RemoveRange(uint32_t first, uint32_t length) {
    size_t i = 0;
    if (!IndexOf(first, &i))
        return api::kErrInvalid;
    NtfsDfrgPosition& p = m_positions[i];
    NtfsDfrgDetail& d = m_details[i];
    // The head is what stays in front of the removed part and the tail what stays behind it.
    // Removing 103 to 106 from a piece at 100 with 10 clusters leaves a head of 3 and a tail of 3.
    // The sum is formed in 64 bits so that a large length cannot wrap past the check.
    const uint32_t head = first - p.first;
    if (uint64_t{head} + length > p.length)
        return api::kErrInvalid;
    const uint32_t tail = p.length - head - length;
    if (head == 0 && tail == 0) {
        m_positions.erase(m_positions.begin() + ptrdiff_t(i));
        m_details.erase(m_details.begin() + ptrdiff_t(i));
        return 0;
    }
    // When the front goes, file offset and target advance by the same amount as the first cluster.
    // Each remaining cluster thus keeps its place in the file and its destination.
    if (head == 0) {
        p.first += length;
        p.length -= length;
        d.fileOffset += length;
        if (d.target != kNoTarget)
            d.target += length;
        return 0;
    }
    if (tail == 0) {
        p.length = head;
        return 0;
    }
    // Split in two.
    const Result r = ReserveRange(1);
    if (r != 0)
        return r;
    const uint32_t skip = head + length;
    const NtfsDfrgPosition second{p.first + skip, tail};
    const NtfsDfrgDetail secondDetail{d.owner, d.fileOffset + skip,
                                      d.target != kNoTarget ? d.target + skip : kNoTarget};
    m_positions[i].length = head;
    m_positions.insert(m_positions.begin() + ptrdiff_t(i + 1), second);
    m_details.insert(m_details.begin() + ptrdiff_t(i + 1), secondDetail);
    return 0;
}

Result CNtfsDfrg::s_OnEnumerateFragments(uint32_t vcn, uint32_t lcn, uint32_t length,
                                         void* context) {
    auto* self = static_cast<CNtfsDfrg*>(context);
    NtfsDefragRun run{0, 0, false, vcn, lcn, length, vcn, -1, 0};
    return self->OnEnumerateFragments(run);
}

// Appends a run in the order in which the analysis delivers it, so the list is not sorted yet. The
// target field records whether a piece may move: kNoTarget for a movable one that Plan has still
// to place, its own cluster for a fixed one.
Result CNtfsDfrg::OnEnumerateFragments(const NtfsDefragRun& run) {
    // Never moved: the first piece of $MFT's, $LogFile's, $Bitmap's and
    // $Boot's data (the boot sector and the mount find them there), the
    // rest of $LogFile (the journal's home), $BadClus, $Secure (its open
    // indexes keep run lists of their own), attribute lists (the driver's
    // flush places them itself) and compressed data (its compression units
    // must move whole, and the cycle moves parts of pieces).
    const bool fixedFirst = run.record == kNtfsMftNumber || run.record == kLogFileRecord ||
                            run.record == kBitmapRecord || run.record == kBootRecord;
    // Being the first piece fixes just the start of the unnamed data of those files. Their later
    // runs stay movable unless another of the conditions holds, and Plan tries to put them right
    // behind the fixed start.
    const bool movable = !(fixedFirst && run.unnamedData && run.vcn == 0) &&
                         run.record != kLogFileRecord && run.record != kBadClusRecord &&
                         run.record != kSecureRecord && run.type != kAttrAttributeList &&
                         (run.attrFlags & ntfs_attr::kFlagCompressionMask) == 0;
    // Just the last entry is looked at, as runs of one file that follow each other arrive one
    // after the other. Movable and fixed runs are not merged, since one target has to hold for the
    // whole entry.
    if (!m_positions.empty()) {
        NtfsDfrgPosition& p = m_positions.back();
        NtfsDfrgDetail& d = m_details.back();
        if (d.owner == run.record && p.first + p.length == run.lcn &&
            d.fileOffset + p.length == run.fileOffset && (d.target == kNoTarget) == movable) {
            p.length += run.length;
            return 0;
        }
    }
    const Result r = ReserveRange(1);
    if (r != 0)
        return r;
    m_positions.push_back(NtfsDfrgPosition{run.lcn, run.length});
    m_details.push_back(NtfsDfrgDetail{run.record, run.fileOffset, movable ? kNoTarget : run.lcn});
    return 0;
}

// ---------------------------------------------------------------------------
// Analysis hooks

Result CNtfsDfrg::OnAnalyzeBegin(bool final) {
    // The lists are cleared for the analysis that fills them. The closing one runs in phase 4,
    // where OnAnalyzeRun adds no runs.
    if (final)
        return 0;
    m_items.clear();
    m_positions.clear();
    m_details.clear();
    return 0;
}

Result CNtfsDfrg::OnAnalyzeRun(const NtfsDefragRun& run) {
    // The measuring pass after the work keeps no list.
    if (m_phase == 4)
        return 0;
    return OnEnumerateFragments(run);
}

Result CNtfsDfrg::OnFileItem(uint32_t record, uint32_t clusters, uint32_t key) {
    try {
        // The rank stays 0 until Plan has sorted the items and numbers them.
        m_items.push_back(NtfsDfrgItem2{record, clusters, 0, key});
    } catch (const std::bad_alloc&) {
        return api::kErrNoMemory;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Planning

bool CNtfsDfrg::Reserved(uint32_t first, uint32_t count) const {
    // Tells whether any cluster of the asked range is reserved. It relies on the ranges coming in
    // ascending order, as it stops at the first one that starts at or behind the end. With 100 to
    // 109 reserved, asking for 10 clusters at 90 gives false, because they end at 99, and for 11
    // clusters gives true.
    uint32_t f = 0, n = 0;
    for (bool more = m_reserved.GetFirstRange(&f, &n); more;
         more = m_reserved.GetNextRange(&f, &n)) {
        if (f >= first + uint64_t{count})
            return false;
        if (uint64_t{f} + n > first)
            return true;
    }
    return false;
}

// Plan leaves the list in file order, while IndexOf, InsertRange and the move cycle need it by
// cluster. An index array is sorted and then applied to both vectors, so that position and detail
// of a piece stay at the same index.
void CNtfsDfrg::SortByCluster() {
    std::vector<size_t> order(m_positions.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return m_positions[a].first < m_positions[b].first; });
    std::vector<NtfsDfrgPosition> p(order.size());
    std::vector<NtfsDfrgDetail> d(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        p[i] = m_positions[order[i]];
        d[i] = m_details[order[i]];
    }
    m_positions.swap(p);
    m_details.swap(d);
}

// The fragments [begin, end) of one file (sorted by file offset) that have
// no target yet go to the first gap between reserved ranges that holds them,
// or piece by piece into the largest gaps.
Result CNtfsDfrg::PlanFile(size_t begin, size_t end) {
    // First the clusters and fragments still without a target are counted. A file whose fragments
    // all have one, such as a wholly fixed file, needs no space and is done here.
    uint64_t rest = 0;
    uint32_t open = 0;
    for (size_t i = begin; i < end; ++i)
        if (m_details[i].target == kNoTarget) {
            rest += m_positions[i].length;
            ++open;
        }
    if (rest == 0)
        return 0;
    std::vector<NtfsDfrgPosition> pieces;
    // Each round takes one gap and goes on until the whole rest has a place. For 50 clusters and
    // gaps of 10, 30 and 60 the third gap takes all of them. With gaps of 10, 30 and 25 the first
    // round takes the 30 and the second puts the other 20 into the gap of 25.
    while (rest != 0) {
        uint32_t bestFirst = 0;
        uint64_t bestLength = 0;
        uint64_t from = 0;
        uint32_t f = 0, n = 0;
        bool more = m_reserved.GetFirstRange(&f, &n);
        for (;;) {
            // After the last reserved range the end of the volume closes the final gap, so the
            // loop body runs once more when there are no more ranges.
            const uint64_t to = more ? uint64_t{f} : m_TotalClusters;
            if (to > from) {
                const uint64_t gap = to - from;
                if (gap >= rest) {
                    bestFirst = uint32_t(from);
                    bestLength = rest;
                    break;
                }
                if (gap > bestLength) {
                    bestFirst = uint32_t(from);
                    bestLength = gap;
                }
            }
            if (!more)
                break;
            from = std::max<uint64_t>(from, uint64_t{f} + n);
            more = m_reserved.GetNextRange(&f, &n);
        }
        // A file may be planned in up to 20 pieces, or in as many as it has open fragments if that
        // is more. One with 35 fragments may thus get 35 pieces and one with 3 may get 20. Without
        // this limit the plan could leave a file more scattered than it was.
        if (bestLength == 0 || (pieces.size() + 1 > kMaxPieces && pieces.size() + 1 > open)) {
            if (m_sink != nullptr)
                m_sink->MessageBox(0, "Complex sort is not implemented");
            return api::kErrNotSupported;
        }
        // The place is reserved at once, so that the next round and the files planned later see
        // the gap as taken.
        if (!m_reserved.Add(bestFirst, uint32_t(bestLength)))
            return api::kErrNoMemory;
        pieces.push_back(NtfsDfrgPosition{bestFirst, uint32_t(bestLength)});
        rest -= bestLength;
    }
    // Targets along the pieces; an entry that crosses a piece border is cut.
    size_t piece = 0;
    uint32_t used = 0;
    for (size_t i = begin; i < end; ++i) {
        if (m_details[i].target != kNoTarget)
            continue;
        // Fragments fill the pieces in file order. With pieces of 30 clusters at 100 and 20 at
        // 200, a fragment of 40 is cut: its first 30 clusters get target 100, and the other 10
        // become a new entry that gets target 200 on the next turn.
        const uint32_t room = pieces[piece].length - used;
        m_details[i].target = pieces[piece].first + used;
        if (m_positions[i].length > room) {
            const NtfsDfrgPosition tail{m_positions[i].first + room, m_positions[i].length - room};
            const NtfsDfrgDetail detail{m_details[i].owner, m_details[i].fileOffset + room,
                                        kNoTarget};
            m_positions[i].length = room;
            m_positions.insert(m_positions.begin() + ptrdiff_t(i + 1), tail);
            m_details.insert(m_details.begin() + ptrdiff_t(i + 1), detail);
            // The range grows with the inserted tail, or the loop would end before the last entry
            // had its target. The caller's copy of end does not change, which is why Plan measures
            // how much the list has grown.
            ++end;
        }
        used += m_positions[i].length;
        // The pieces add up to exactly the clusters counted at the start, so the last one is full
        // when the last fragment has been placed.
        if (used == pieces[piece].length) {
            ++piece;
            used = 0;
        }
    }
    return 0;
}

// Gives each listed piece its target without touching the disk. What cannot move is reserved
// first, then the runs that continue a fixed start, and then the files one by one in the requested
// order. Reservations made earlier thus limit those made later. The list is left in file order, so
// SortByCluster has to run before any lookup by cluster.
Result CNtfsDfrg::Plan() {
    SortContext context{&m_items,
                        m_defragRequest != nullptr ? m_defragRequest->ordering : uint64_t{0}};
    QsortEx(m_items.size(), CompareAt, SwapAt, &context);
    std::vector<uint32_t> recordOfRank(m_items.size());
    // The pairs are sorted by record number for binary search, while recordOfRank serves the
    // opposite way by plain index.
    std::vector<std::pair<uint32_t, uint32_t>> rankOf(m_items.size());  // (record, rank)
    for (size_t i = 0; i < m_items.size(); ++i) {
        m_items[i].rank = uint32_t(i);
        recordOfRank[i] = m_items[i].record;
        rankOf[i] = {m_items[i].record, uint32_t(i)};
    }
    std::sort(rankOf.begin(), rankOf.end());
    for (NtfsDfrgDetail& d : m_details) {
        // A rank of 0 is the smallest possible, so the lower bound is the first pair with this
        // record number if there is one. A fragment whose file has no item could not be ordered,
        // and the plan is refused.
        auto it = std::lower_bound(rankOf.begin(), rankOf.end(), std::make_pair(d.owner, 0u));
        if (it == rankOf.end() || it->first != d.owner) {
            if (GetLog() != nullptr)
                GetLog()->Trace(16, 6, "error 112: record %x has no item", d.owner);
            return api::kErrInvalid;
        }
        // From here to the end of the method owner holds the rank instead of the record number.
        // Sorting by owner then gives the requested order of files, and recordOfRank turns the
        // values back in the last loop.
        d.owner = it->second;
    }
    // Bad clusters and what never moves are reserved first.
    m_reserved.RemoveAll();
    if (m_BadClusters != 0 && m_BadList != nullptr) {
        uint64_t c = 0;
        // The bad cluster list is walked run by run. Holes stand for good clusters and are passed
        // over. A reported length of 0 counts as 1, so that the walk moves on.
        while (c < m_TotalClusters) {
            uint32_t v = 0, lcn = 0, n = 0;
            if (!m_BadList->IsMapped(uint32_t(c), uint32_t(m_TotalClusters - 1), &v, &lcn, &n))
                break;
            const uint32_t length = n != 0 ? n : 1;
            if (lcn != CRunMapperT<uint32_t>::kHole && !m_reserved.Add(lcn, length))
                return api::kErrNoMemory;
            c = uint64_t{v} + length;
        }
    }
    // At this point a target equal to the piece's own first cluster marks a piece that cannot
    // move, because the movable ones still hold kNoTarget.
    for (size_t i = 0; i < m_positions.size(); ++i)
        if (m_details[i].target == m_positions[i].first &&
            !m_reserved.Add(m_positions[i].first, m_positions[i].length))
            return api::kErrNoMemory;
    // By file, in rank order.
    {
        std::vector<size_t> order(m_positions.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        // Sorting by rank and then by file offset puts the fragments of one file next to each
        // other in file order, which the loops below and PlanFile depend on.
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const NtfsDfrgDetail& x = m_details[a];
            const NtfsDfrgDetail& y = m_details[b];
            return x.owner != y.owner ? x.owner < y.owner : x.fileOffset < y.fileOffset;
        });
        std::vector<NtfsDfrgPosition> p(order.size());
        std::vector<NtfsDfrgDetail> d(order.size());
        for (size_t i = 0; i < order.size(); ++i) {
            p[i] = m_positions[order[i]];
            d[i] = m_details[order[i]];
        }
        m_positions.swap(p);
        m_details.swap(d);
    }
    // Behind a fixed first piece come the next fragments of the same file.
    for (size_t i = 0; i < m_positions.size(); ++i) {
        const uint32_t record = recordOfRank[m_details[i].owner];
        // Passes over all but the fixed start of the files listed here. It is known by offset 0
        // and a target equal to its own place.
        if (m_details[i].fileOffset != 0 || m_details[i].target != m_positions[i].first ||
            !(record == kNtfsMftNumber || record == 2 || record == 6 || record == kBootRecord))
            continue;
        // A fixed start at 1000 with 64 clusters makes 1064 the target of the next fragment; if
        // that one has 32 clusters, the one after it goes to 1096. A fragment that already lies
        // there gets its own place as target and will not be moved.
        uint64_t next = uint64_t{m_positions[i].first} + m_positions[i].length;
        for (size_t j = i + 1; j < m_positions.size() && m_details[j].owner == m_details[i].owner;
             ++j) {
            if (m_details[j].target != kNoTarget)
                break;
            const uint32_t length = m_positions[j].length;
            // If the place behind is taken or runs off the volume, this fragment and the later
            // ones keep kNoTarget. PlanFile then finds them a place elsewhere, so the file stays
            // in more than one piece but the plan goes on.
            if (next + length > m_TotalClusters || Reserved(uint32_t(next), length)) {
                if (GetLog() != nullptr)
                    GetLog()->Trace(16, 6, "Record %x can't be defragmented", record);
                break;
            }
            m_details[j].target = uint32_t(next);
            if (!m_reserved.Add(uint32_t(next), length))
                return api::kErrNoMemory;
            next += length;
        }
    }
    for (size_t i = 0; i < m_positions.size();) {
        size_t j = i;
        while (j < m_positions.size() && m_details[j].owner == m_details[i].owner)
            ++j;
        // PlanFile may cut fragments and so lengthen the list. If a file had entries 5 to 7 and
        // two were added, the next file starts at 10 and not at 8.
        const size_t before = m_positions.size();
        const Result r = PlanFile(i, j);
        if (r != 0)
            return r;
        i = j + (m_positions.size() - before);
    }
    // The reserved clusters must be as many as the bitmap had in use when DoDefrag started. A
    // difference means that some used clusters were not accounted for, or not just once, and
    // moving data on such a plan could overwrite them. The run ends here, before writing has been
    // allowed.
    if (m_reserved.GetTotalNums() != m_toProcess) {
        if (m_sink != nullptr)
            m_sink->MessageBox(0, "Internal error while sorting fragments");
        if (GetLog() != nullptr)
            GetLog()->Trace(16, 6, "Reserved %x clusters, used %llx", m_reserved.GetTotalNums(),
                            (unsigned long long)m_toProcess);
        return api::kErrObjectsOpen;
    }
    m_toMove = 0;
    m_plannedEnd = 0;
    for (size_t i = 0; i < m_positions.size(); ++i) {
        NtfsDfrgDetail& d = m_details[i];
        d.owner = recordOfRank[d.owner];
        // Just the pieces that are not at their target yet count as work. This sum becomes the
        // length of the progress bar and tells DoDefrag whether there is anything to do.
        if (d.target != m_positions[i].first)
            m_toMove += m_positions[i].length;
        // The planned end lies one past the highest target. FindParking looks there first, as
        // nothing is planned behind it.
        m_plannedEnd = std::max(m_plannedEnd, d.target + m_positions[i].length);
        // The planned start of each special file is remembered. ProcessSkip later drops these
        // files from the list, but still wants this place as a hint when it restores them.
        for (uint32_t k = 0; k < kDefragSpecialFiles; ++k)
            if (m_special[k].record != 0 && m_special[k].record == d.owner && d.fileOffset == 0)
                m_plannedSpecial[k] = d.target;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Moving

void CNtfsDfrg::SendMove(uint32_t source, uint32_t destination, uint32_t count) {
    if (!m_moveNotices || m_sink == nullptr)
        return;
    VOZD_DEFRAG_MOVE notice{source, destination, count, kDefragMoveDone, nullptr};
    (void)m_sink->SyncRequest(uint32_t(m_defragRequest->moveCode), &notice);
}

// Moves part of one attribute and brings the run list, the file record and the fragment list
// along, in one transaction. A planned value of 0 says that target is the final place. Any other
// value means that the clusters are just parked at target and will have to go on to planned.
Result CNtfsDfrg::MoveClusters(CAttribute* attr, CFileMFTRecord* file, uint32_t vcn, uint32_t count,
                               uint32_t target, uint32_t fileOffset, uint32_t planned) {
    Result r = attr->LoadAllRuns();
    if (r != 0)
        return r;
    if (uint64_t{vcn} + count > attr->AllocatedClusters())
        return api::kErrInvalid;
    r = StartTransaction();
    if (r != 0)
        return r;
    uint32_t done = 0;
    // Each turn handles one run of the source, since a single copy needs clusters that lie
    // together. Moving 100 clusters that lie in runs of 60 and 40 takes two turns, the second one
    // to target + 60. Holes have no clusters to move and stop the work.
    while (done < count && r == 0) {
        uint32_t lcn = 0, length = 0;
        if (!attr->m_Runs->LookupEntry(vcn + done, &lcn, &length) || length == 0 ||
            lcn == kLcnHole) {
            r = api::kErrInconsistent;
            break;
        }
        const uint32_t piece = std::min(length, count - done);
        const uint32_t to = target + done;
        SendMove(lcn, to, piece);
        uint32_t moved = 0;
        r = attr->Move(vcn + done, to, piece, nullptr, m_buffer, m_bufferClusters, false, &moved);
        if (moved != 0) {
            // The list follows the runs: the old place drops out, the new
            // one comes in with the target it still waits for.
            for (uint32_t gone = 0; gone < moved;) {
                size_t index = 0;
                if (!IndexOf(lcn + gone, &index))
                    break;
                // One run on disk may be spread over several list entries, for example when the
                // planning cut it between two targets. The old place is therefore removed entry by
                // entry, each step ending at the border of an entry.
                const uint32_t k =
                    std::min(moved - gone,
                             m_positions[index].first + m_positions[index].length - (lcn + gone));
                (void)RemoveRange(lcn + gone, k);
                gone += k;
            }
            (void)InsertRange(to, fileOffset + done, moved, file->m_Number,
                              planned != 0 ? planned + done : 0);
        }
        done += moved;
    }
    // What moved is written back, also after a failure: the data are in
    // place and the bitmap agrees with the runs.
    Result w = 0;
    // From here on allocations and frees come from writing the file record, not from moving the
    // data. The flag lets SpBitmapCallBack take freed clusters off the list, and lets
    // LookForFreeSpace fall back on TakeForRecordWrite.
    m_engineFlags |= kRecordWrite;
    if (attr->IsDirty()) {
        // Without an active journal the copied data are flushed before the record names their new
        // place. Otherwise a crash in between could leave a record that points to clusters whose
        // contents never reached the disk.
        if (Device() != nullptr && !m_JournalActive)
            w = Device()->Flush(0);
        if (w == 0)
            w = attr->UpdateInFile(file);
        // The boot sectors name $MFTMirr's first cluster: they change in
        // the transaction that moves it.
        uint32_t lcn = 0;
        if (w == 0 && attr == m_MirrorData && attr->GetFirstLcn(&lcn) && lcn != m_MftMirrLcn) {
            if (GetLog() != nullptr)
                GetLog()->Trace(16, 6, "Update MFTCluster2: old: %x => new %x", m_MftMirrLcn, lcn);
            m_MftMirrLcn = lcn;
            w = UpdateBoot(nullptr);
        }
        if (w == 0 && !m_JournalActive) {
            m_engineFlags |= kVolumeFlush;
            w = Flush(false);
        }
    }
    if (r == 0)
        r = w;
    if (r != 0) {
        (void)AbortTransaction();
        m_engineFlags &= ~(kRecordWrite | kVolumeFlush);
        return r;
    }
    // The flag is raised for the end of this transaction alone, and afterwards gets back the value
    // it had before.
    const bool due = m_FreesDue;
    m_FreesDue = true;
    r = EndTransaction();
    m_FreesDue = due;
    // Each piece reaches the disk before the next starts.
    m_engineFlags |= kVolumeFlush;
    if (r == 0)
        r = Flush(false);
    // Both flags are dropped on success as they are on failure. If kRecordWrite stayed on, the
    // frees of the next data move would be taken for those of a record write.
    m_engineFlags &= ~(kRecordWrite | kVolumeFlush);
    return r;
}

// Translates an offset in the file's clusters into an attribute and a vcn, and passes each part to
// MoveClusters. The offset counts the clusters of the file's non-resident attributes one after the
// other, so a range may cross from one attribute into the next. Data are addressed by file offset
// and not by their present cluster, so callers need not know where an earlier parking has put
// them.
Result CNtfsDfrg::MoveFileEx(uint32_t record, uint32_t fileOffset, uint32_t target, uint32_t count,
                             uint32_t planned) {
    if (count == 0)
        return 0;
    if (record == kNtfsMftNumber) {
        // $DATA past its first piece and $BITMAP (after it in the file's
        // clusters) move through the volume's own objects; records are
        // found through the runs while they move.
        CAttribute* data = m_MftRecord != nullptr ? m_MftRecord->m_DataAttr : nullptr;
        if (data == nullptr || !data->IsValid() || data->IsResident())
            return api::kErrInvalid;
        const uint64_t dataClusters = data->AllocatedClusters();
        // The state flag covers the whole loop and is cleared at its single exit. m_current tells
        // TakeForRecordWrite which file a record write belongs to while clusters are being
        // allocated.
        m_State |= kNtfsMftByRuns;
        m_current = m_MftRecord;
        Result r = 0;
        while (count != 0 && r == 0) {
            // If $DATA has 1000 clusters, file offset 1002 lies behind it and means vcn 2 of
            // $BITMAP.
            const bool inData = fileOffset < dataClusters;
            CAttribute* attr = inData ? data : m_MftBitmapData;
            if (attr == nullptr || !attr->IsValid() || attr->IsResident()) {
                r = api::kErrInvalid;
                break;
            }
            const uint32_t vcn = uint32_t(inData ? fileOffset : fileOffset - dataClusters);
            // The part ends with the attribute, and the next turn goes on in the following one. If
            // the offset lies behind the end of $BITMAP the full count is passed on, and
            // MoveClusters refuses it with kErrInvalid, which ends the loop.
            const uint32_t n = uint32_t(std::min<uint64_t>(
                count, inData ? dataClusters - vcn
                              : (attr->AllocatedClusters() > vcn ? attr->AllocatedClusters() - vcn
                                                                 : count)));
            r = MoveClusters(attr, m_MftRecord, vcn, n, target, fileOffset, planned);
            count -= n;
            fileOffset += n;
            target += n;
            if (planned != 0)
                planned += n;
        }
        m_current = nullptr;
        m_State &= ~kNtfsMftByRuns;
        return r;
    }
    Result r = 0;
    CAutoFileMFTRecord rec(LoadRecord(this, record, &r));
    if (rec.Get() == nullptr)
        return r;
    // Its extension records stay loaded from piece to piece.
    rec->m_Flags |= kFileKeepSubRecords;
    m_current = rec.Get();
    // Clears m_current on each way out of the method. It is declared after rec and so destroyed
    // before it, which means that m_current does not outlive the record it points to.
    struct Current {
        CFileMFTRecord** slot;
        ~Current() { *slot = nullptr; }
    } current{&m_current};
    // The attribute list and the extension records are loaded up front, because attributes kept
    // outside the base record count towards the file offset as well.
    r = rec->LoadAttributeList();
    if (r == 0)
        r = rec->LoadAllSubRecords();
    if (r != 0)
        return r;
    while (count != 0) {
        // The attribute whose clusters hold the offset, counted as the
        // analysis counts them.
        uint64_t base = 0;
        const Attribute* a = nullptr;
        const AttributeListEntry* cursor = nullptr;
        uint64_t clusters = 0;
        // The search starts again for each part. MoveClusters rewrites attributes in the record,
        // so neither the pointer nor the cursor of the turn before is carried over.
        for (a = rec->EnumAttributesEx(nullptr, &cursor); a != nullptr;
             a = rec->EnumAttributesEx(a, &cursor)) {
            // Resident attributes have no clusters. Of an attribute split over several segments
            // just the one that starts at vcn 0 is counted, as it states the allocated size of the
            // whole; counting the others would shift the offsets behind them.
            if (a->NonResident() == 0 || a->LowestVcn() != 0)
                continue;
            // Rounded up to full clusters: 10000 bytes in clusters of 4096 make 3. With attributes
            // of 3 and 5 clusters, file offset 4 lies in the second one, where base is 3 and the
            // vcn is 1.
            clusters = (a->AllocatedSize() + m_ClusterSize - 1) >> m_ClusterBits;
            if (fileOffset < base + clusters)
                break;
            base += clusters;
        }
        if (a == nullptr || fileOffset < base ||
            (a->Flags() & ntfs_attr::kFlagCompressionMask) != 0)
            return api::kErrInvalid;
        const uint32_t vcn = uint32_t(fileOffset - base);
        const uint32_t n = uint32_t(std::min<uint64_t>(count, clusters - vcn));
        CAttribute* attr = nullptr;
        CAttribute* temp = nullptr;
        const bool unnamedData = a->Type() == kAttrData && a->NameLength() == 0;
        // $MFTMirr's and $Bitmap's data move through the volume's own
        // objects, which its mirror and bitmap writes use.
        if (record == kMirrorRecord && unnamedData)
            attr = m_MirrorData;
        else if (record == kBitmapRecord && unnamedData)
            attr = m_BitmapData;
        else if (rec->m_Index != nullptr && a->Type() == kAttrIndexAllocation &&
                 NtfsAttrNameIs(a, "$I30"))
            attr = rec->m_Index->Allocation();
        // Unnamed data, and attributes of files without an index, are loaded through the record.
        // What is left, such as a further attribute of a directory, gets a temporary object below.
        if (attr == nullptr && (unnamedData || rec->m_Index == nullptr)) {
            r = rec->LoadAttributeByAttr(a, &attr);
            if (r != 0)
                return r;
        }
        if (attr == nullptr) {
            // The temporary object belongs to this turn and is deleted when its Init fails and
            // after the move. The other attribute objects belong to the record or the volume and
            // must not be deleted here.
            temp = NewAttributeObject(Memory(), this);
            if (temp == nullptr)
                return api::kErrNoMemory;
            r = temp->Init(a, rec.Get(), ~uint64_t{0});
            if (r != 0) {
                DeleteAttributeObject(temp);
                return r;
            }
            attr = temp;
        }
        r = MoveClusters(attr, rec.Get(), vcn, n, target, fileOffset, planned);
        if (temp != nullptr)
            DeleteAttributeObject(temp);
        if (r != 0)
            return r;
        count -= n;
        fileOffset += n;
        target += n;
        // A planned value of 0 has to stay 0, as it says that target is the final place. A real
        // one advances together with the target.
        if (planned != 0)
            planned += n;
    }
    return 0;
}

// Looks for free clusters that the plan wants for nothing. A piece parked on a reserved place
// would soon stand in the way again and have to be moved once more. The place found is not marked
// as used here; that is left to the caller or to the move itself.
bool CNtfsDfrg::FindParking(uint32_t count, bool partial, uint32_t* start, uint32_t* length) {
    // Free runs off the reserved ranges: first from the end of the planned
    // area on, then below it; the longest is kept for a partial answer.
    uint32_t bestFirst = 0, bestLength = 0;
    auto scan = [&](uint64_t from, uint64_t to) {
        uint64_t c = from;
        while (c < to) {
            if (!m_ClusterBitmap->IsFree(c, 1)) {
                ++c;
                continue;
            }
            uint64_t e = c + 1;
            // The run is measured no further than count, which keeps the search short on a mostly
            // empty volume.
            while (e < to && e - c < count && m_ClusterBitmap->IsFree(e, 1))
                ++e;
            // Just a longer run replaces the best one, so of equally long runs the first one found
            // is kept.
            if (e - c > bestLength) {
                bestFirst = uint32_t(c);
                bestLength = uint32_t(e - c);
                if (bestLength >= count)
                    return true;
            }
            c = e;
        }
        return false;
    };
    // Visits the gaps between reserved ranges, cut down to the part between low and high. After
    // the last range the end of the volume closes the final gap.
    auto sweep = [&](uint64_t low, uint64_t high) {
        uint64_t from = 0;
        uint32_t f = 0, n = 0;
        bool more = m_reserved.GetFirstRange(&f, &n);
        for (;;) {
            const uint64_t to = more ? uint64_t{f} : m_TotalClusters;
            const uint64_t a = std::max(from, low), b = std::min(to, high);
            if (a < b && scan(a, b))
                return true;
            if (!more)
                return false;
            from = std::max<uint64_t>(from, uint64_t{f} + n);
            more = m_reserved.GetNextRange(&f, &n);
        }
    };
    // The best run is kept across both sweeps, so a partial answer is the longest run found in the
    // whole volume. Without partial just a run of the full count will do, and start and length
    // stay untouched on failure.
    if (!sweep(m_plannedEnd, m_TotalClusters) && !sweep(0, m_plannedEnd) &&
        (!partial || bestLength == 0))
        return false;
    *start = bestFirst;
    *length = std::min(bestLength, count);
    return true;
}

// During the move cycle this replaces the ordinary allocator, which knows nothing of the plan and
// could hand out a place reserved for a piece still to come. In the other phases the call goes
// through to the base class.
Result CNtfsDfrg::LookForFreeSpace(uint32_t hint, uint32_t count, uint32_t* start, uint32_t* length,
                                   int32_t option) {
    if (m_phase < 1 || m_phase > 3 || count == 0 || m_ClusterBitmap == nullptr)
        return CFileSystemNtfs::LookForFreeSpace(hint, count, start, length, option);
    // The clusters are marked as used before they are handed out. If the marking fails, the search
    // goes on with the next way.
    auto answer = [&](uint32_t f, uint32_t n) {
        if (m_ClusterBitmap->MarkAsUsed(f, n) != 0)
            return false;
        *start = f;
        *length = n;
        return true;
    };
    // At the hint, as far as the clusters are free and off the plan.
    if (hint != 0 && hint < m_TotalClusters) {
        // The cap is the distance from the hint to the next reserved range or to the end of the
        // volume. With hint 100 and the next range at 130 it is 30, and with the hint inside a
        // reserved range it is 0, so the hint is not used.
        uint64_t cap = uint64_t{m_TotalClusters} - hint;
        uint32_t f = 0, n = 0;
        for (bool more = m_reserved.GetFirstRange(&f, &n); more;
             more = m_reserved.GetNextRange(&f, &n)) {
            if (uint64_t{f} + n <= hint)
                continue;
            cap = f <= hint ? 0 : std::min<uint64_t>(cap, f - hint);
            break;
        }
        uint32_t got = 0;
        while (got < count && got < cap && m_ClusterBitmap->IsFree(uint64_t{hint} + got, 1))
            ++got;
        // A positive option lets the caller take fewer clusters than asked for. Otherwise just the
        // full count is accepted.
        if (got != 0 && (option > 0 || got == count) && answer(hint, got))
            return 0;
    }
    uint32_t f = 0, n = 0;
    if (FindParking(count, option > 0, &f, &n) && answer(f, n))
        return 0;
    // While a file record is being written a failure would come halfway through the update, so a
    // planned place may be taken as the last resort.
    if ((m_engineFlags & kRecordWrite) != 0 && TakeForRecordWrite(count, start, length))
        return 0;
    // A caller that set kPartialOk gets the same error code, but no message and no log line.
    if ((m_engineFlags & kPartialOk) != 0 && (m_engineFlags & kRecordWrite) == 0)
        return api::kErrFormatLimit;
    if (m_sink != nullptr)
        m_sink->PutMessage(1, "There is not enough free space to perform defragmentation!");
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "Can not allocate %u cluster(s), flags %d", count, option);
    return api::kErrFormatLimit;
}

// Finds clusters for a record write and adds them to the plan as a new piece of the current file.
// On true the clusters are marked as used and start and length are set, even if the piece could
// not be listed. The length may be smaller than the count asked for.
bool CNtfsDfrg::TakeForRecordWrite(uint32_t count, uint32_t* start, uint32_t* length) {
    // The new piece's file offset is only known while the file has no
    // attribute list in clusters of its own.
    if (m_current == nullptr ||
        (m_current->m_AttrList != nullptr && m_current->m_AttrList->Attr().IsValid() &&
         !m_current->m_AttrList->Attr().IsResident()))
        return false;
    uint32_t s = 0, l = 0;
    if (FindParking(count, true, &s, &l)) {
        if (m_ClusterBitmap->MarkAsUsed(s, l) != 0)
            return false;
    } else if (CFileSystemNtfs::LookForFreeSpace(0, count, &s, &l, 1) != 0) {
        // Not even a planned place is free. (One is taken rather than a
        // record write failing halfway.)
        return false;
    }
    // Its place at last: the start of the gap of the plan it lies in, or
    // the first gap that holds it.
    uint64_t target = ~uint64_t{0};
    {
        // The first gap that is long enough is noted and then replaced if the gap holding s itself
        // is long enough. With gaps 0 to 49 and 200 to 299, 8 clusters at 210 first get target 0
        // and then 200. Starting at the beginning of a gap keeps its remaining space in one piece.
        uint64_t from = 0;
        uint32_t f = 0, n = 0;
        bool more = m_reserved.GetFirstRange(&f, &n);
        for (;;) {
            const uint64_t to = more ? uint64_t{f} : m_TotalClusters;
            if (to > from && to - from >= l && (target == ~uint64_t{0} || (s >= from && s < to))) {
                target = from;
                if (s >= from && s < to)
                    break;
            }
            if (!more)
                break;
            from = std::max<uint64_t>(from, uint64_t{f} + n);
            more = m_reserved.GetNextRange(&f, &n);
        }
    }
    *start = s;
    *length = l;
    if (target == ~uint64_t{0} || !m_reserved.Add(uint32_t(target), l))
        return true;  // unlisted: the cycle stops when it meets the place
    // The new piece follows all clusters that the file's attributes hold so far, so their sum is
    // its file offset. The counting is the same as in MoveFileEx, which has to find the piece by
    // this offset later.
    uint64_t allocated = 0;
    const AttributeListEntry* cursor = nullptr;
    for (const Attribute* a = m_current->EnumAttributesEx(nullptr, &cursor); a != nullptr;
         a = m_current->EnumAttributesEx(a, &cursor))
        if (a->NonResident() != 0 && a->LowestVcn() == 0)
            allocated += (a->AllocatedSize() + m_ClusterSize - 1) >> m_ClusterBits;
    // A piece that already lies at its target is passed with 0, which InsertRange takes as staying
    // in place. If the listing fails, the reservation is given back, as no piece would come to use
    // it.
    if (InsertRange(s, uint32_t(allocated), l, m_current->m_Number,
                    target == s ? 0 : uint32_t(target)) != 0) {
        (void)m_reserved.Remove(uint32_t(target), l);
        return true;
    }
    // The new clusters join the totals, but they count as work just when they have to move again.
    // The planned end may grow too, so that parking still begins behind the last target.
    m_toProcess += l;
    if (target != s)
        m_toMove += l;
    m_plannedEnd = std::max<uint32_t>(m_plannedEnd, uint32_t(target) + l);
    if (m_sink != nullptr) {
        // The position is read before the new range is set and then put back, so the bar keeps its
        // progress while its maximum grows.
        const uint64_t pos = m_sink->GetPos();
        m_sink->NewProgress(0, m_sink->GetMax() + l, "Defragging NTFS...");
        m_sink->SetPos(pos);
    }
    return true;
}

// The list addresses the clusters of $MFT by file offset, with $BITMAP counted behind $DATA. When
// $DATA grows, the entries behind it must be shifted, or MoveFileEx would look for them in the
// wrong attribute. The sizes are taken before and after the base call, and a missing or resident
// attribute counts as 0.
Result CNtfsDfrg::ResizeMft(uint32_t records) {
    auto clusters = [](const CAttribute* a) {
        return a != nullptr && a->IsValid() && !a->IsResident() ? a->AllocatedClusters() : 0;
    };
    CAttribute* data = m_MftRecord != nullptr ? m_MftRecord->m_DataAttr : nullptr;
    const uint64_t dataBefore = clusters(data);
    const uint64_t bitmapBefore = clusters(m_MftBitmapData);
    const Result r = CFileSystemNtfs::ResizeMft(records);
    if (r != 0)
        return r;
    const uint64_t dataGrowth = clusters(data) - dataBefore;
    const uint64_t bitmapGrowth = clusters(m_MftBitmapData) - bitmapBefore;
    if (dataGrowth == 0 && bitmapGrowth == 0)
        return 0;
    // $DATA comes first in the file's clusters, $BITMAP after it.
    for (NtfsDfrgDetail& d : m_details) {
        if (d.owner != kNtfsMftNumber)
            continue;
        // Both tests use the offset from before the growth. With 100 data clusters, 2 bitmap
        // clusters and a growth of 16 in the data, the bitmap entry at 100 moves to 116. Testing
        // the changed value instead would wrongly add the bitmap's growth as well.
        const uint64_t offset = d.fileOffset;
        if (offset >= dataBefore)
            d.fileOffset += uint32_t(dataGrowth);
        if (offset >= dataBefore + bitmapBefore)
            d.fileOffset += uint32_t(bitmapGrowth);
    }
    return 0;
}

// Called with before set, it takes the special files out of the plan and cuts them to size 0,
// which frees their clusters for the moves. Called again without it, it gives them back their
// size. DoDefrag makes the second call even when the cycle has failed.
Result CNtfsDfrg::ProcessSkip(bool before, bool silent) {
    if (before) {
        // The special files drop out of the plan.
        for (uint32_t i = 0; i < kDefragSpecialFiles; ++i) {
            const NtfsDefragSpecial& s = m_special[i];
            if (s.record == 0)
                continue;
            // The loop runs from the back, so erasing an entry does not shift the ones still to be
            // looked at.
            for (size_t k = m_positions.size(); k-- > 0;) {
                if (m_details[k].owner != s.record)
                    continue;
                const uint32_t length = m_positions[k].length;
                // The counters and the reservation are taken back just as Plan set them. The freed
                // places can then serve as parking, and the progress total does not include
                // clusters that will not be moved.
                if (m_details[k].target != kNoTarget)
                    (void)m_reserved.Remove(m_details[k].target, length);
                m_toProcess -= std::min<uint64_t>(m_toProcess, length);
                if (m_details[k].target != m_positions[k].first)
                    m_toMove -= std::min<uint64_t>(m_toMove, length);
                m_positions.erase(m_positions.begin() + ptrdiff_t(k));
                m_details.erase(m_details.begin() + ptrdiff_t(k));
            }
        }
    }
    // There is nothing to restore if the files were not emptied, for example when the journal
    // could not be opened.
    if (!before && !m_specialsEmptied)
        return 0;
    // The first error is kept for the caller while the loop goes on, so that trouble with one file
    // does not keep the others from being handled.
    Result first = 0;
    for (uint32_t i = 0; i < kDefragSpecialFiles; ++i) {
        NtfsDefragSpecial& s = m_special[i];
        if (s.record == 0 || s.clusters == 0)
            continue;
        Result r = 0;
        CAutoFileMFTRecord rec(LoadRecord(this, s.record, &r));
        if (rec.Get() == nullptr) {
            first = first != 0 ? first : r;
            continue;
        }
        if (!before && !silent && m_sink != nullptr)
            m_sink->PutMessage(1, "Restoring %s.", kSpecialShort[i]);
        // The planned start serves as a hint for the allocation, so a restored file tends to come
        // back where the plan had it. The value 0 means that no place was planned.
        if (!before && m_plannedSpecial[i] != 0)
            m_NextClusterHint = m_plannedSpecial[i];
        const uint64_t zero = 0;
        // The size given back is counted in whole clusters: 1000 clusters of 4 KiB make 4096000
        // bytes. When emptying, it is 0.
        const uint64_t size = before ? 0 : uint64_t{s.clusters} << m_ClusterBits;
        r = StartTransaction();
        if (r == 0) {
            r = rec->SetSizeEx(kAttrData, nullptr, 0, nullptr, &size, &zero, nullptr, false,
                               nullptr);
            if (r == 0)
                r = rec->Flush(nullptr, false);
            if (r == 0)
                r = EndTransaction();
            else
                (void)AbortTransaction();
        }
        if (r == 0)
            r = Flush(false);
        if (r != 0 && first == 0)
            first = r;
    }
    // This is set even if one of the files failed, so that the restoring call still goes through
    // all of them.
    m_specialsEmptied = before;
    return first;
}

// Phase 1 moves a piece just when its target is wholly free. Phase 2 also fills part of a target
// and evacuates the pieces in the way. Phase 3 does the same under tighter space and goes back to
// phase 1 once it has gained something. A sweep that brought clusters home is repeated in its
// phase, and one that brought none leads to the next phase.
Result CNtfsDfrg::MainCycle() {
    m_phase = 1;
    auto after = [&](uint32_t cluster) {
        return size_t(
            std::upper_bound(m_positions.begin(), m_positions.end(), cluster,
                             [](uint32_t c, const NtfsDfrgPosition& p) { return c < p.first; }) -
            m_positions.begin());
    };
    auto breakAsked = [&] { return m_sink != nullptr && m_sink->IsBreak(false); };
    auto step = [&](uint32_t n) {
        if (m_sink != nullptr)
            m_sink->StepIt(n);
    };
    while (m_phase <= 3) {
        // Just clusters that reach their final place are counted. Parking is left out, as
        // otherwise a round that merely shuffles pieces about would look like progress.
        uint64_t moved = 0;
        bool newRound = false;
        bool started = false;
        // The sweep remembers a cluster and not an index, because moves insert, merge and erase
        // entries and an index would soon mean another piece.
        uint32_t cursor = 0;
        while (!newRound) {
            size_t i = started ? after(cursor) : 0;
            if (i >= m_positions.size())
                break;
            // In phase 3 the pieces of a file that came to lie before this
            // one go first.
            while (m_phase == 3 && i > 0 && m_details[i - 1].owner == m_details[i].owner &&
                   m_details[i - 1].target != m_positions[i - 1].first &&
                   (!started || m_positions[i - 1].first > cursor))
                --i;
            started = true;
            cursor = m_positions[i].first;
            if (m_details[i].target == m_positions[i].first)
                continue;
            // The values are copied, since each move rewrites the list and the entry at i may be
            // another one afterwards.
            const uint32_t owner = m_details[i].owner;
            uint32_t offset = m_details[i].fileOffset;
            uint32_t remaining = m_positions[i].length;
            uint32_t t = m_details[i].target;
            while (remaining != 0) {
                size_t h = 0;
                if (!IndexOf(t, &h)) {
                    const size_t next = after(t);
                    const uint32_t limit = next < m_positions.size() ? m_positions[next].first
                                                                     : uint32_t(m_TotalClusters);
                    // The gap reaches to the next listed piece or the end of the volume. With
                    // target 500, 50 clusters to go and the next piece at 520 it is 20: phase 1
                    // leaves the piece alone, while the later phases move 20 clusters and then
                    // deal with the piece at 520.
                    const uint32_t gap = limit - t;
                    if (m_phase == 1 && gap < remaining)
                        break;
                    // The next piece may be the very one being moved. A piece of 50 clusters at
                    // 510 with target 500 has a gap of 10 and would need five moves of 10 clusters
                    // each. Parking it first allows longer moves, while a gap of kPhaseBatch or
                    // more is long enough to do without.
                    if (gap < remaining && gap < kPhaseBatch && next < m_positions.size() &&
                        m_details[next].owner == owner && m_details[next].fileOffset == offset &&
                        m_details[next].target == t) {
                        // The piece lies over its own target: parked first.
                        uint32_t s = 0, l = 0;
                        if (!FindParking(remaining, true, &s, &l)) {
                            if (m_sink != nullptr)
                                m_sink->PutMessage(
                                    1,
                                    "There is not enough free space to perform defragmentation!");
                            return api::kErrFormatLimit;
                        }
                        // Passing t as planned lists the parked clusters with their old target.
                        // Offset and remaining stay as they are: the next turn moves the same part
                        // of the file, which MoveFileEx then finds at its parking place.
                        const Result r = MoveFileEx(owner, offset, s, l, t);
                        if (r != 0)
                            return r;
                        continue;
                    }
                    const uint32_t n = std::min(remaining, gap);
                    // The list shows the place as empty, and the bitmap has to agree. If it does
                    // not, something unlisted lies there, and the run stops instead of overwriting
                    // it. A break asked for by the user ends with the same code.
                    if (n == 0 || !m_ClusterBitmap->IsFree(t, n) || breakAsked())
                        return api::kErrCancelled;
                    const Result r = MoveFileEx(owner, offset, t, n, 0);
                    if (r != 0)
                        return r;
                    step(n);
                    moved += n;
                    remaining -= n;
                    t += n;
                    offset += n;
                    // After this many clusters enough space may have come free for whole moves,
                    // which phase 1 does without any parking.
                    if (m_phase == 3 && moved >= kPhaseBatch) {
                        m_phase = 1;
                        newRound = true;
                        break;
                    }
                    continue;
                }
                // Another piece holds the place: it is evacuated.
                if (m_phase == 1)
                    break;
                // Copies again, because moving the occupant changes the list that they came from.
                const NtfsDfrgPosition xp = m_positions[h];
                const NtfsDfrgDetail xd = m_details[h];
                size_t held = 0;
                bool skip = false, home = false;
                // The cheapest evacuation is to send the occupant to its own target, as it then
                // moves just once. This is tried when no listed piece covers the first cluster of
                // that target.
                if (xd.target != kNoTarget && !IndexOf(xd.target, &held)) {
                    const size_t next = after(xd.target);
                    const uint32_t room = (next < m_positions.size() ? m_positions[next].first
                                                                     : uint32_t(m_TotalClusters)) -
                                          xd.target;
                    uint32_t amount = xp.length;
                    if (room < xp.length) {
                        if (m_phase == 2)
                            skip = true;
                        amount = room;
                    }
                    // Moving part of the occupant helps just if that part covers t. With the
                    // occupant at 300, t at 310 and room for 8 clusters, 300 to 307 would go and
                    // 310 would still be taken, so parking is used instead.
                    if (!skip && t - xp.first < amount) {
                        if (!m_ClusterBitmap->IsFree(xd.target, amount))
                            return api::kErrCancelled;
                        const Result r = MoveFileEx(xd.owner, xd.fileOffset, xd.target, amount, 0);
                        if (r != 0)
                            return r;
                        step(amount);
                        moved += amount;
                        home = true;
                    }
                }
                if (skip)
                    break;
                if (!home) {
                    // Just the part from t on is in the way, and the clusters of the occupant
                    // before t stay where they are.
                    const uint32_t part = xp.first + xp.length - t;
                    uint32_t s = 0, l = 0;
                    // Phase 2 accepts a shorter parking place. Phase 3 does so when this sweep has
                    // already brought something home, and otherwise asks for room for the whole
                    // part.
                    if (!FindParking(part, m_phase == 2 || moved != 0, &s, &l)) {
                        // Without a parking place phase 3 starts over from phase 1 if it has
                        // gained something, and phase 2 hands over to phase 3. What remains is
                        // phase 3 with no gain, where another round would meet the same state, so
                        // the run gives up.
                        if (m_phase == 3 && moved != 0) {
                            m_phase = 1;
                            newRound = true;
                            break;
                        }
                        if (m_phase == 2) {
                            m_phase = 3;
                            newRound = true;
                            break;
                        }
                        (void)Flush(false);
                        if (m_sink != nullptr)
                            m_sink->PutMessage(
                                1, "There is not enough free space to perform defragmentation!");
                        if (GetLog() != nullptr)
                            GetLog()->Trace(16, 6, "Can not allocate %u cluster(s), flags %d", part,
                                            1);
                        return api::kErrFormatLimit;
                    }
                    // File offset and target advance by the clusters left behind. An occupant at
                    // 300 with file offset 0 and target 700, evacuated from 310 on, is parked from
                    // file offset 10 with target 710.
                    const uint32_t skipped = t - xp.first;
                    const Result r = MoveFileEx(xd.owner, xd.fileOffset + skipped, s, l,
                                                xd.target != kNoTarget ? xd.target + skipped : 0);
                    if (r != 0)
                        return r;
                }
                // The cluster must have left the list by now. If it is still covered, the
                // evacuation had no effect and the loop would go on without end, so the run stops.
                if (breakAsked() || IndexOf(t, &held))
                    return api::kErrCancelled;
            }
        }
        if (newRound)
            continue;
        if (moved == 0)
            ++m_phase;
    }
    return 0;
}

// Gives back the part of $MFT behind its last used record, within the limits checked below. It
// runs just after a successful cycle, and 0 also comes back when there is nothing to cut.
Result CNtfsDfrg::TrimMftTail(uint64_t dataStart, uint64_t bitmapStart) {
    CAttribute* data = m_MftRecord != nullptr ? m_MftRecord->m_DataAttr : nullptr;
    if (m_MftBitmap == nullptr || data == nullptr || !data->IsValid() || data->IsResident())
        return 0;
    // The search goes down from the last record and looks at 25 as the lowest. If none from there
    // on is in use, n stays 0 and $MFT is left as it is.
    uint32_t n = 0;
    for (uint32_t i = m_TotalRecords; i-- > 25;)
        if (m_MftBitmap->IsUsed(i, 1)) {
            n = i + 1;
            break;
        }
    if (n == 0)
        return 0;
    // The count is rounded up to a multiple of 8, so that it fills whole bytes of the record
    // bitmap. If record 1000 is the last one in use, n is 1001 and 1008 records stay.
    const uint64_t records = (uint64_t{n} + 7) & ~uint64_t{7};
    const uint64_t bytes = records << m_RecordBits;
    // Only what $MFT grew by during the run goes.
    if (bytes <= dataStart || bytes >= data->GetAllocatedSize() || records >= m_TotalRecords)
        return 0;
    (void)bitmapStart;  // the bitmap keeps its clusters; its size follows
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "Truncate MFT: %llx => %llx",
                        (unsigned long long)(uint64_t{m_TotalRecords} << m_RecordBits),
                        (unsigned long long)bytes);
    // One transaction: record 0 names the shorter $MFT when the clusters
    // it gave back turn free.
    Result r = StartTransaction();
    if (r != 0)
        return r;
    r = TruncateMft(this, uint32_t(records));
    if (r != 0) {
        (void)AbortTransaction();
        return r;
    }
    m_State |= kNtfsMirrorStale;
    r = EndTransaction();
    if (r == 0)
        r = Flush(false);
    return r;
}

// Tries to bring all attributes of $MFT back into record 0 now that its runs are few, and frees
// the extension records. If they do not fit, nothing is changed and 0 is returned. After a success
// the volume is mounted anew, so pointers to its old objects must not be used any longer.
Result CNtfsDfrg::RebuildMftBase() {
    CFileMFTRecord* mft = m_MftRecord;
    if (mft == nullptr || mft->m_AttrList == nullptr)
        return 0;
    Result r = mft->LoadAllSubRecords();
    if (r != 0)
        return r;
    if (mft->m_SubRecords == nullptr)
        return 0;
    CAttribute* data = mft->m_DataAttr;
    CAttribute* bitmap = m_MftBitmapData;
    if (data == nullptr || !data->IsValid() || data->IsResident() || bitmap == nullptr ||
        !bitmap->IsValid())
        return 0;
    NtfsWorkJournal journal(this);
    r = journal.Open();
    // Both run lists must be complete in memory, since the new attributes are built from them and
    // not from the segments on disk.
    if (r == 0)
        r = data->LoadAllRuns();
    if (r == 0 && !bitmap->IsResident())
        r = bitmap->LoadAllRuns();
    if (r == 0)
        r = Flush(false);
    if (r != 0)
        return r;
    // What is in memory is on disk now; the new record is built from it.
    if (mft->IsDirtyEx())
        return 0;
    // The new record is put together in an object of its own. Until its Flush inside the
    // transaction below, giving up costs nothing.
    CMFTRecord work(Memory(), this);
    r = work.Init(kNtfsMftNumber);
    if (r != 0)
        return r;
    // The enumeration starts from the front each time, because deleting an attribute changes the
    // record it walks through.
    while (Attribute* a = work.EnumAttributes(nullptr))
        if (!work.DeleteAttribute(a, nullptr))
            return 0;
    bool fits = true;
    const AttributeListEntry* cursor = nullptr;
    for (const Attribute* a = mft->EnumAttributesEx(nullptr, &cursor); a != nullptr && fits;
         a = mft->EnumAttributesEx(a, &cursor)) {
        // An attribute list is needed just while attributes lie in other records, so the new
        // record goes without one.
        if (a->Type() == kAttrAttributeList)
            continue;
        if (a->NonResident() == 0) {
            fits = work.InsertAttributeNew(nullptr, a, nullptr) != nullptr;
            continue;
        }
        if (a->LowestVcn() != 0)
            continue;  // the first segment carries the whole run list
        // Complete run lists are at hand for the unnamed $DATA and $BITMAP alone. Any other
        // non-resident attribute makes the attempt end with fits false.
        CAttribute* whole = a->NameLength() != 0       ? nullptr
                            : a->Type() == kAttrData   ? data
                            : a->Type() == kAttrBitmap ? bitmap
                                                       : nullptr;
        if (whole == nullptr || whole->IsResident()) {
            fits = false;
            break;
        }
        const uint64_t clusters = whole->AllocatedClusters();
        const Attribute* seg =
            work.CreateNonResidentInPlace(&whole->Header(), whole->Runs(), 0, uint32_t(clusters));
        // The segment has to cover the whole attribute. For 500 clusters the highest vcn must be
        // 499; a lower one means that the runs did not all fit and an extension record would still
        // be needed.
        fits = seg != nullptr && seg->HighestVcn() + 1 == clusters;
    }
    if (!fits) {
        if (GetLog() != nullptr)
            GetLog()->Trace(16, 6, "$MFT keeps its extension records");
        return 0;
    }
    std::vector<uint32_t> extensions;
    for (rb_node* n = rb_node::first(mft->m_SubRecords); n != nullptr; n = n->next())
        extensions.push_back(RecordOfNode(n)->m_Number);
    // One transaction: the new record 0 (and its mirror) and the emptied
    // extension records reach the disk together.
    r = StartTransaction();
    if (r != 0)
        return r;
    r = work.Flush();
    for (size_t i = 0; i < extensions.size() && r == 0; ++i) {
        const uint32_t n = extensions[i];
        r = ClearMftTail(n, n + 1);
        // Records below 16 stay marked, as a fresh volume has them.
        if (r == 0 && n >= 16)
            r = MarkRecordAsFree(n);
    }
    if (r != 0) {
        (void)AbortTransaction();
        return r;
    }
    m_State |= kNtfsMirrorStale;
    r = EndTransaction();
    // $MFT's objects still hold the old record: never written again.
    mft->ClearDirtyEx();
    if (r == 0)
        r = Flush(false);
    // The journal is closed whatever happened before, but its result counts just if there was no
    // earlier error.
    const Result c = journal.Close();
    if (r == 0)
        r = c;
    if (r != 0)
        return r;
    // The objects in memory still describe the old layout of $MFT with its extension records. The
    // volume is taken down and mounted again, so that everything after this, such as the closing
    // analysis, reads the new record.
    Dtor();
    api::IDeviceRWBlock* devices[1] = {m_defragDevice};
    uint64_t status = 0;
    r = CFileSystemNtfs::Init(devices, 1, 0, &status);
    if (r == 0 && (m_State & kNtfsReadOnly) != 0)
        r = api::kErrReadOnly;
    InstallBitmapCallback();
    m_State |= kNtfsQuietTeardown;
    return r;
}

// Runs the whole job: analysis, plan, writable mount, move cycle and clean-up. Up to AllowWrites
// an error simply returns. Once the move cycle has been tried, the clean-up below it runs whatever
// the result, and the first error is kept for the caller.
Result CNtfsDfrg::DoDefrag() {
    // The clusters in use are counted before the analysis. Plan compares its reservations with
    // this number.
    m_toProcess = m_ClusterBitmap != nullptr ? m_TotalClusters - m_ClusterBitmap->GetZeros() : 0;
    {
        const CAttribute* data = m_MftRecord != nullptr ? m_MftRecord->m_DataAttr : nullptr;
        // The sizes of $MFT before the run are kept, as TrimMftTail may cut off growth but not go
        // below the size the table started with.
        m_mftDataStart = data != nullptr && data->IsValid() ? data->GetAllocatedSize() : 0;
        m_mftBitmapStart = m_MftBitmapData != nullptr && m_MftBitmapData->IsValid()
                               ? m_MftBitmapData->GetAllocatedSize()
                               : 0;
    }
    Result r = Analyze(false, 0);
    if (r != 0)
        return r;
    if (m_sink != nullptr)
        m_sink->PutMessage(0, "Sorting elements...");
    try {
        r = Plan();
    } catch (const std::bad_alloc&) {
        r = api::kErrNoMemory;
    }
    if (r != 0)
        return r;
    if (m_toMove == 0) {
        if (m_sink != nullptr)
            m_sink->MessageBox(0, "Volume is already defragged!");
        if (GetLog() != nullptr)
            GetLog()->Trace(16, 6, "Volume is already defragged!");
        return 0;
    }
    // Swapping with an empty vector releases the memory, which clear() would not have to do. The
    // ranks and items have served their purpose once the plan stands.
    std::vector<NtfsDfrgItem2>().swap(m_items);
    if (m_safebootCount != 0) {
        // The question is put twice, and a Yes (6) to either one cancels the run. Without a sink
        // nobody can answer, so the run is cancelled as well.
        for (int i = 0; i < 2; ++i)
            if (m_sink == nullptr ||
                m_sink->MessageBox(4,
                                   "%u safeboot file(s) found.\nIf McAfee's safeboot is "
                                   "activated you should cancel defragmentator!\nSelect \"Yes\" "
                                   "to stop defragmentator\nSelect \"No\" to continue "
                                   "defragmentator",
                                   m_safebootCount) == 6)
                return api::kErrCancelled;
    }
    r = AllowWrites();
    if (r != 0)
        return r;
    // The writable mount has a bitmap of its own; records stay open
    // between the pieces.
    InstallBitmapCallback();
    m_State |= kNtfsQuietTeardown;
    api::ITime* clock = GetTimeSource();
    const int64_t started = clock != nullptr ? int64_t(clock->Time()) : 0;
    // The positions are looked up by cluster while moving.
    SortByCluster();
    NtfsWorkJournal journal(this);
    r = journal.Open();
    // The MFT zone is only a preference of ordinary allocations.
    if (m_ClusterBitmap != nullptr)
        m_ClusterBitmap->SetZone(0, 0);
    // ProcessSkip lowers m_toMove by the clusters of the special files, so the earlier value is
    // kept to log the difference as skipped.
    const uint64_t toMoveAll = m_toMove;
    if (r == 0)
        r = ProcessSkip(true, true);
    if (r == 0) {
        if (GetLog() != nullptr) {
            const uint64_t skipped = toMoveAll - m_toMove;
            // Clusters are turned into bytes and then into megabytes: 5120 clusters of 4 KiB give
            // 20.
            GetLog()->Trace(16, 6, "Clusters to move: %x (%uMB)", unsigned(m_toMove),
                            unsigned((m_toMove << m_ClusterBits) >> 20));
            GetLog()->Trace(16, 6, "Skip clusters   : %x (%uMB)", unsigned(skipped),
                            unsigned((skipped << m_ClusterBits) >> 20));
        }
        if (m_sink != nullptr)
            m_sink->NewProgress(0, m_toMove, "Defragging NTFS...");
        r = MainCycle();
    }
    // With phase 4 LookForFreeSpace goes back to the ordinary allocator, which the special files
    // need to get their space again. The reservations have no more use and are dropped.
    m_phase = 4;
    m_reserved.RemoveAll();
    if (r == 0)
        r = TrimMftTail(m_mftDataStart, m_mftBitmapStart);
    // The special files get their space back on every way out.
    const Result restored = ProcessSkip(false, r != 0 && r != api::kErrCancelled);
    // Flushing and closing happen after a failure as well, since moves that were completed have
    // already changed the volume.
    const Result flushed = Flush(false);
    const Result closed = journal.Close();
    (void)RefreshMftZone();
    std::vector<NtfsDfrgPosition>().swap(m_positions);
    std::vector<NtfsDfrgDetail>().swap(m_details);
    // The error of the cycle or the trimming counts first, then those of restoring, flushing and
    // closing in that order.
    if (r == 0)
        r = restored != 0 ? restored : flushed != 0 ? flushed : closed;
    // This waits until the journal above is closed, as it opens one of its own, and it is left out
    // after any error.
    if (r == 0)
        r = RebuildMftBase();
    if (r != 0)
        return r;
    if (m_defragRequest != nullptr && (m_defragRequest->flags & kDefragNoAfterAnalysis) != 0)
        return 0;
    const int64_t now = clock != nullptr ? int64_t(clock->Time()) : started;
    // A clock that was set back during the run would give a negative difference, which counts as
    // 0.
    return Analyze(true, uint32_t(std::max<int64_t>(0, now - started) / 10000000));
}

// Entry point of the engine: creates it, runs it and destroys it. The sink and the request may be
// null, while the other interfaces tested below are required.
Result FullNtfsDefrag2(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                       api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                       const VOZD_FS_DEFRAG* request, VOZD_DEFRAG_REPORT* report,
                       uint32_t reportSize, uint32_t* reportSizeOut, VOZD_FILESYSTEM_STATISTICS*) {
    if (mm == nullptr || device == nullptr || sm == nullptr || time == nullptr)
        return api::kErrInvalid;
    if (sink != nullptr)
        sink->IsBreak(true);  // a break left over from before is dropped
    auto* engine = new (mm) CNtfsDfrg(mm, sm, time);
    if (engine == nullptr)
        return api::kErrNoMemory;
    Result r = 0;
    // Running out of memory inside the engine becomes a result code here, so the exception does
    // not reach the caller and Destroy is still called.
    try {
        r = engine->Init(device, sink, request);
        if (r == 0)
            r = engine->DoDefrag();
    } catch (const std::bad_alloc&) {
        r = api::kErrNoMemory;
    }
    // The report is delivered before the engine is destroyed, as the engine holds its contents,
    // and just after a successful run.
    if (r == 0)
        engine->DeliverReport(report, reportSize, reportSizeOut);
    engine->Destroy();
    return r;
}

}  // namespace VOZD
