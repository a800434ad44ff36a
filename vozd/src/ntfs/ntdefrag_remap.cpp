/*
 * Moves runs of clusters into chosen places, clearing each place first, and keeps one work bitmap
 * and two maps in step as it goes. MoveClusters cuts a request into steps for MoveOnce, which has
 * CreateAHole empty the target; that calls MapClusters for the occupied parts, and
 * LookForFreeSpace picks where their data goes. A memory pass changes only bitmap, maps and hint,
 * while a disk pass also copies through CopyAside and CopyToTarget and reports to the virtual
 * hooks. InitRemap has to run first, and it leaves every cluster free until the caller marks the
 * used ones. SaveState and RestoreState let a plan be tried and then undone.
 */
#include "vozd/src/ntfs/ntdefrag_remap.h"

#include <algorithm>
#include <cstring>

namespace VOZD {

namespace {

// The lowest bit of a byte is the lowest cluster: i = 10 reads bit 2 of byte 1. The index is not
// checked here, so callers keep it below the cluster count.
bool Bit(const std::vector<uint8_t>& bits, uint64_t i) {
    return (bits[i >> 3] >> (i & 7) & 1) != 0;
}

}  // namespace

CNtfsDefragRemap::CNtfsDefragRemap(api::IBaseMemoryManager* mm)
    : m_remapMemory(mm),
      m_direct(mm, Map::kNoLimit),
      m_inverse(mm, Map::kNoLimit),
      m_savedDirect(mm, Map::kNoLimit),
      m_savedInverse(mm, Map::kNoLimit) {}

CNtfsDefragRemap::~CNtfsDefragRemap() {
    // The view was given the address of m_direct, so it is taken down while the maps still exist.
    m_mapView.Destroy();
}

Result CNtfsDefragRemap::InitRemap(api::IDeviceRWBlock* raw, uint32_t clusters, uint32_t shift,
                                   uint32_t bufferBytes) {
    // kUnmapped marks "no entry" in both maps and cannot also be a cluster count. A buffer smaller
    // than one cluster is refused because moves advance by m_bufferClusters, and a step of zero
    // would never finish.
    if (clusters == 0 || clusters == kUnmapped || (bufferBytes >> shift) == 0)
        return api::kErrInvalid;
    m_raw = raw;
    m_totalClustersRemap = clusters;
    m_shiftRemap = shift;
    // With 4096-byte clusters (shift 12) the default 0x2000000 bytes give steps of at most 8192
    // clusters.
    m_bufferClusters = bufferBytes >> shift;
    try {
        m_work.assign((size_t{clusters} + 7) / 8, 0);
    } catch (const std::bad_alloc&) {
        return api::kErrNoMemory;
    }
    const Result r = m_mapView.Init(raw, &m_direct, shift);
    return r != 0 ? r : ResetMaps();
}

// Only the maps are reset. The work bitmap and the hint stay as they were, so clusters that held
// parked pieces remain marked while the link to their owners is gone.
Result CNtfsDefragRemap::ResetMaps() {
    m_direct.Truncate(0);
    m_inverse.Truncate(0);
    if (!m_direct.AddEntry(0, kUnmapped, m_totalClustersRemap) ||
        !m_inverse.AddEntry(0, kUnmapped, m_totalClustersRemap))
        return api::kErrNoMemory;
    return 0;
}

// A range that runs past the last cluster is neither used nor free: both this and IsFree answer
// false for it. An empty range satisfies both.
bool CNtfsDefragRemap::IsUsed(uint32_t first, uint32_t count) const {
    for (uint64_t i = first; i < uint64_t{first} + count; ++i)
        if (i >= m_totalClustersRemap || !Bit(m_work, i))
            return false;
    return true;
}

bool CNtfsDefragRemap::IsFree(uint32_t first, uint32_t count) const {
    for (uint64_t i = first; i < uint64_t{first} + count; ++i)
        if (i >= m_totalClustersRemap || Bit(m_work, i))
            return false;
    return true;
}

void CNtfsDefragRemap::MarkUsed(uint32_t first, uint32_t count, bool used) {
    // The sum is taken in 64 bits and clipped to the volume, so a range reaching past the end
    // marks only the part that exists.
    const uint64_t end = std::min<uint64_t>(uint64_t{first} + count, m_totalClustersRemap);
    for (uint64_t i = first; i < end; ++i) {
        const uint8_t mask = uint8_t(1u << (i & 7));
        if (used)
            m_work[i >> 3] |= mask;
        else
            m_work[i >> 3] &= uint8_t(~mask);
    }
}

uint64_t CNtfsDefragRemap::FreeClusters() const {
    uint64_t n = 0;
    for (uint64_t i = 0; i < m_totalClustersRemap; ++i)
        n += Bit(m_work, i) ? 0 : 1;
    return n;
}

// Answers for the leading stretch only, so callers loop until their range is covered. If c = 100,
// n = 50 and the first mapped cluster is 120, the answer is place 100 for 20 clusters, and the
// next call starts at 120. Zero clusters succeed with length 0, which the looping callers treat as
// an error.
Result CNtfsDefragRemap::GetMapped(uint32_t c, uint32_t n, uint32_t* place,
                                   uint32_t* length) const {
    *place = c;
    *length = n;
    if (n == 0)
        return 0;
    // The last cluster is capped at kUnmapped - 1, so the sum neither wraps nor reaches the marker
    // value.
    const uint32_t last = n - 1 > kUnmapped - 1 - c ? kUnmapped - 1 : c + (n - 1);
    uint32_t s = 0, v = 0, m = 0;
    if (!m_direct.IsMapped(c, last, &s, &v, &m))
        return 0;
    if (s < c)
        return api::kErrInvalid;
    if (s > c) {
        *length = s - c;
        return 0;
    }
    *length = std::min(m, n);
    // An unmapped run, or one mapped to itself, means the data still lies under its own number,
    // and *place keeps the value c.
    if (v != kUnmapped && v != s)
        *place = v;
    return 0;
}

// Tells whose data lies at a physical cluster: the number its owner uses for it, or the cluster
// itself when nothing was parked there. *length limits the answer to one owner's stretch.
uint32_t CNtfsDefragRemap::InverseOf(uint32_t physical, uint32_t count, uint32_t* length) const {
    uint32_t v = 0, m = 0;
    if (!m_inverse.LookupEntry(physical, &v, &m)) {
        // Past every run: the cluster holds its own data up to the next one.
        uint64_t i = 0;
        m_inverse.LookupIndex(physical, &i);
        uint32_t next = 0;
        *length = m_inverse.GetEntry(i, &next, nullptr, nullptr) ? std::min(count, next - physical)
                                                                 : count;
        return physical;
    }
    *length = std::min(m, count);
    return v == kUnmapped ? physical : v;
}

// Dropped pieces stay in the direct map as kUnmapped runs, so the entries have to be tested and
// not merely added up.
uint64_t CNtfsDefragRemap::GetMappedCount() const {
    uint64_t n = 0;
    for (uint64_t i = 0; i < m_direct.Count(); ++i) {
        uint32_t v = 0, p = 0, len = 0;
        m_direct.GetEntry(i, &v, &p, &len);
        if (p != kUnmapped && p != v)
            n += len;
    }
    return n;
}

// Repeated calls cost nothing, since the buffers already have their size. CopyToTarget works in
// m_buffer1 and CopyAside in m_buffer2.
Result CNtfsDefragRemap::TakeBuffers() {
    // Only moves on disk need them: a plan in memory copies nothing.
    try {
        m_buffer1.resize(size_t{m_bufferClusters} << m_shiftRemap);
        m_buffer2.resize(size_t{m_bufferClusters} << m_shiftRemap);
    } catch (const std::bad_alloc&) {
        return api::kErrNoMemory;
    }
    return 0;
}

Result CNtfsDefragRemap::ReadRaw(uint32_t cluster, uint32_t count, uint8_t* buffer) {
    if (m_raw == nullptr)
        return api::kErrInvalid;
    return m_raw->ReadBytes(uint64_t{cluster} << m_shiftRemap, buffer,
                            size_t{count} << m_shiftRemap, 0);
}

// Both raw copies write through here, so OnBeforeWrite sees each range first and can stop the
// write by returning an error.
Result CNtfsDefragRemap::WriteRaw(uint32_t cluster, uint32_t count, const uint8_t* buffer) {
    if (m_raw == nullptr)
        return api::kErrInvalid;
    const Result r = OnBeforeWrite(cluster, count);
    if (r != 0)
        return r;
    return m_raw->WriteBytes(uint64_t{cluster} << m_shiftRemap, buffer,
                             size_t{count} << m_shiftRemap, 0);
}

Result CNtfsDefragRemap::LookForFreeSpace(uint32_t hint, uint32_t count, uint32_t* start,
                                          uint32_t* length, uint32_t option) {
    return FindWorkFree(hint, count, start, length, option);
}

// May return less than count, so callers must use *length. With count 8, the hint at the start,
// and free runs of 3 at 10 and 8 at 40, option 1 yields 10 for 3 clusters, while option 0 passes
// on to 40 and gets all 8. Without option 1 and with no run long enough, the longest one found is
// returned.
Result CNtfsDefragRemap::FindWorkFree(uint32_t hint, uint32_t count, uint32_t* start,
                                      uint32_t* length, uint32_t option) {
    if (count == 0)
        return api::kErrInvalid;
    if (hint == 0)
        hint = m_hint;
    if (hint >= m_totalClustersRemap)
        hint = 0;
    // A free run that holds count whole is preferred unless any will do;
    // the search goes on from the hint and then from the start.
    uint64_t bestStart = 0, bestLength = 0;
    // The first lap runs from the hint to the end, the second from 0 up to the hint. A free run
    // lying across the hint is therefore seen as two separate parts.
    for (int lap = 0; lap < 2 && bestLength < count; ++lap) {
        const uint64_t from = lap == 0 ? hint : 0;
        const uint64_t to = lap == 0 ? m_totalClustersRemap : hint;
        for (uint64_t i = from; i < to;) {
            if (Bit(m_work, i)) {
                ++i;
                continue;
            }
            uint64_t e = i + 1;
            while (e < to && e - i < count && !Bit(m_work, e))
                ++e;
            if (e - i > bestLength) {
                bestStart = i;
                bestLength = e - i;
            }
            if (bestLength >= count || option >= 1)
                break;
            i = e;
        }
        if (bestLength != 0 && option >= 1)
            break;
    }
    if (bestLength == 0)
        return api::kErrFormatLimit;
    *start = uint32_t(bestStart);
    *length = uint32_t(std::min<uint64_t>(bestLength, count));
    // The next search with hint 0 continues here. A value equal to the cluster count is harmless,
    // because the range test above turns it back to 0.
    m_hint = *start + *length;
    return 0;
}

// The range itself stays marked used on return; giving it back is left to CreateAHole. Option 1
// accepts any free run, so the data may be scattered over several places.
Result CNtfsDefragRemap::MapClusters(uint32_t start, uint32_t count, bool memoryPass) {
    uint32_t a = start;
    uint32_t left = count;
    while (left != 0) {
        uint32_t x = 0, n = 0;
        Result r = LookForFreeSpace(0, std::min(left, m_bufferClusters), &x, &n, 1);
        if (r != 0)
            return r;
        // Taken before the copy, so that no later search can hand out the same clusters. A failed
        // copy gives them back, and the maps have not been touched yet.
        MarkUsed(x, n, true);
        bool persistedAll = false;
        if (!memoryPass) {
            r = CopyAside(a, x, n, &persistedAll);
            if (r != 0) {
                MarkUsed(x, n, false);
                return r;
            }
        }
        // One copied run may hold data of several owners, so it is entered in the maps stretch by
        // stretch as InverseOf divides it.
        for (uint32_t done = 0; done < n;) {
            uint32_t h = 0;
            const uint32_t pa = a + done;
            const uint32_t px = x + done;
            const uint32_t l = InverseOf(pa, n - done, &h);
            // Data that was already parked is being moved again, and its entry must lead straight
            // to the newest place. If the data named 500 sits at 900 and now goes to 1200, the
            // direct map gets 500 -> 1200, the inverse map drops 900 and gets 1200 -> 500.
            if (l != pa && (!m_direct.AddEntry(l, px, h) || !m_inverse.AddEntry(pa, kUnmapped, h) ||
                            !m_inverse.AddEntry(px, l, h)))
                return api::kErrNoMemory;
            if (l == pa && (!m_direct.AddEntry(pa, px, h) || !m_inverse.AddEntry(px, pa, h)))
                return api::kErrNoMemory;
            if (!memoryPass) {
                // Its owner names the new place on disk before the old one
                // can be written over; then the maps need not know it.
                bool persisted = persistedAll;
                if (!persisted)
                    r = OnParked(l, h, px, &persisted);
                if (r != 0)
                    return r;
                // The owner's run list now says px, so an entry left under l would redirect
                // whoever is given l next.
                if (persisted &&
                    (!m_direct.AddEntry(l, kUnmapped, h) || !m_inverse.AddEntry(px, kUnmapped, h)))
                    return api::kErrNoMemory;
            }
            done += h;
        }
        a += n;
        left -= n;
    }
    return 0;
}

Result CNtfsDefragRemap::CreateAHole(uint32_t start, uint32_t count, bool memoryPass) {
    if (count == 0 || uint64_t{start} + count > m_totalClustersRemap)
        return api::kErrInvalid;
    // The whole range is reserved first, so that nothing parked out of it
    // lands in a later part of it.
    std::vector<std::pair<uint32_t, uint32_t>> used, free;
    // Splits the range into alternating used and free runs before the bits are overwritten. Only
    // the used ones need parking, and the free ones are remembered so that a failure can release
    // them.
    for (uint32_t i = start; i < start + count;) {
        uint32_t e = i + 1;
        const bool u = Bit(m_work, i);
        while (e < start + count && Bit(m_work, e) == u)
            ++e;
        (u ? used : free).emplace_back(i, e - i);
        i = e;
    }
    MarkUsed(start, count, true);
    for (const auto& [s, n] : used) {
        const Result r = MapClusters(s, n, memoryPass);
        if (r != 0) {
            // What was free before stays free; what was parked stays so.
            for (const auto& [fs, fn] : free)
                MarkUsed(fs, fn, false);
            return r;
        }
    }
    // The hole is handed over as free space, and MoveOnce marks it used again at once.
    MarkUsed(start, count, false);
    return 0;
}

// The pieces are looked up before anything changes, because they list what release must give back.
// On disk they must not overlap the target, which MoveClusters ensures by its choice of step.
Result CNtfsDefragRemap::MoveOnce(uint32_t source, uint32_t target, uint32_t count,
                                  bool memoryPass) {
    struct Piece {
        uint32_t logical, place, length;
    };
    std::vector<Piece> pieces;
    for (uint32_t done = 0; done < count;) {
        uint32_t p = 0, k = 0;
        Result r = GetMapped(source + done, count - done, &p, &k);
        if (r != 0 || k == 0)
            return api::kErrInvalid;
        if (!IsUsed(p, k))
            return api::kErrInvalid;
        pieces.push_back({source + done, p, k});
        done += k;
    }
    // Frees the place where the data really lay, not the number it was known by, and drops the map
    // entries of pieces that had been parked.
    auto release = [&]() -> Result {
        for (const Piece& piece : pieces) {
            if (piece.place != piece.logical &&
                (!m_direct.AddEntry(piece.logical, kUnmapped, piece.length) ||
                 !m_inverse.AddEntry(piece.place, kUnmapped, piece.length)))
                return api::kErrNoMemory;
            MarkUsed(piece.place, piece.length, false);
        }
        return 0;
    };
    // With no data to lose, the source is released first. Its clusters can then take what is
    // parked out of the target, and an overlapping source needs no parking at all.
    if (memoryPass) {
        Result r = release();
        if (r == 0)
            r = CreateAHole(target, count, true);
        if (r == 0)
            MarkUsed(target, count, true);
        return r;
    }
    // On disk the source stays taken until its owner names the target, so
    // nothing is parked into clusters the disk still holds the data in.
    Result r = CreateAHole(target, count, false);
    if (r != 0)
        return r;
    MarkUsed(target, count, true);
    r = CopyToTarget(source, target, count);
    if (r != 0) {
        // The source and its map entries are untouched at this point, so the data is still found
        // at its old place.
        MarkUsed(target, count, false);
        return r;
    }
    return release();
}

Result CNtfsDefragRemap::MoveClusters(uint32_t source, uint32_t target, uint32_t count,
                                      bool memoryPass) {
    if (uint64_t{target} + count > m_totalClustersRemap ||
        uint64_t{source} + count > m_totalClustersRemap)
        return api::kErrInvalid;
    while (count != 0) {
        uint32_t n = std::min(count, m_bufferClusters);
        uint32_t p = 0, k = 0;
        Result r = GetMapped(source, n, &p, &k);
        if (r != 0)
            return r;
        // A target over the data's own place moves in steps of the gap, so
        // that each write lands beside what it copies, never on it.
        bool forward = true;
        if (!memoryPass && k != 0) {
            n = k;
            // Example for moving up: 10 clusters at 100 go to 104, so the gap is 4. The steps are
            // 106-109 to 110, then 102-105 to 106, then 100-101 to 104; each target was vacated by
            // the step before or lies beyond the data. Moving down, the same gap is used from the
            // front.
            if (p != target && p < uint64_t{target} + n && target < uint64_t{p} + n) {
                const uint32_t gap = p > target ? p - target : target - p;
                forward = p > target;
                n = std::min(n, gap);
            }
        }
        if (!forward) {
            // Moving up: the piece's last part goes first.
            const uint32_t whole = k;
            for (uint32_t end = whole; end != 0;) {
                const uint32_t step = std::min(end, n);
                end -= step;
                r = MoveOnce(source + end, target + end, step, false);
                if (r != 0)
                    return r;
            }
            // The inner loop moved the entire stretch, so the outer loop must advance by all of it
            // and not by one step.
            n = whole;
        } else if (p == target && !memoryPass) {
            // Already in place.
        } else {
            r = MoveOnce(source, target, n, memoryPass);
            if (r != 0)
                return r;
        }
        source += n;
        target += n;
        count -= n;
    }
    return 0;
}

// Run lists name clusters by their old numbers, so each stretch is translated before its bits are
// cleared. For a run of 8 at 500 whose first 4 clusters are parked at 900, this frees 900-903 and
// 504-507; the bits of 500-503 are left alone, as that space may already serve another file.
Result CNtfsDefragRemap::FreeMappedClusters(const Map& runs) {
    for (uint64_t i = 0; i < runs.Count(); ++i) {
        uint32_t vcn = 0, lcn = 0, len = 0;
        runs.GetEntry(i, &vcn, &lcn, &len);
        if (lcn == kUnmapped)
            continue;
        if (len == 0)
            return api::kErrInvalid;
        for (uint32_t done = 0; done < len;) {
            uint32_t p = 0, k = 0;
            const Result r = GetMapped(lcn + done, len - done, &p, &k);
            if (r != 0 || k == 0)
                return api::kErrInvalid;
            if (p != lcn + done && (!m_direct.AddEntry(lcn + done, kUnmapped, k) ||
                                    !m_inverse.AddEntry(p, kUnmapped, k)))
                return api::kErrNoMemory;
            MarkUsed(p, k, false);
            done += k;
        }
    }
    return 0;
}

Result CNtfsDefragRemap::UpdateMappedRun(Map* runs, bool* changed) {
    // Works from a copy, because AddEntry below changes the very list being walked.
    std::vector<Map::Run> old;
    for (uint64_t i = 0; i < runs->Count(); ++i) {
        Map::Run run{};
        runs->GetEntry(i, &run.virt, &run.phys, &run.length);
        old.push_back(run);
    }
    for (const Map::Run& run : old) {
        if (run.phys == kUnmapped)
            continue;
        for (uint32_t done = 0; done < run.length;) {
            uint32_t p = 0, k = 0;
            const Result r = GetMapped(run.phys + done, run.length - done, &p, &k);
            if (r != 0 || k == 0)
                return api::kErrInvalid;
            // Once the run names the real place, the entries in both maps must go, or the next
            // lookup would redirect it a second time. The bitmap needs no change, since the data
            // does not move.
            if (p != run.phys + done) {
                if (!runs->AddEntry(run.virt + done, p, k) ||
                    !m_direct.AddEntry(run.phys + done, kUnmapped, k) ||
                    !m_inverse.AddEntry(p, kUnmapped, k))
                    return api::kErrNoMemory;
                *changed = true;
            }
            done += k;
        }
    }
    return 0;
}

// Takes the run list's numbers as physical clusters and does not consult the direct map, unlike
// FreeMappedClusters.
void CNtfsDefragRemap::MarkAllRunsInNewBitmap(const Map& runs, bool free) {
    for (uint64_t i = 0; i < runs.Count(); ++i) {
        uint32_t vcn = 0, lcn = 0, len = 0;
        runs.GetEntry(i, &vcn, &lcn, &len);
        if (lcn != kUnmapped)
            MarkUsed(lcn, len, !free);
    }
}

bool CNtfsDefragRemap::SaveState() {
    try {
        m_savedWork = m_work;
        m_savedRecords = m_workRecords;
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The inverse map goes back with the direct one: they describe the
    // same parked pieces.
    if (!m_savedDirect.Clone(m_direct) || !m_savedInverse.Clone(m_inverse))
        return false;
    m_savedHint = m_hint;
    // Set last, after every copy has succeeded, because RestoreState goes by this flag alone.
    m_saved = true;
    return true;
}

void CNtfsDefragRemap::RestoreState() {
    if (!m_saved)
        return;
    m_hint = m_savedHint;
    // Swapping needs no new memory, so going back cannot fail halfway. The saved copy is used up
    // by it: a second call does nothing until SaveState runs again.
    m_direct.Swap(m_savedDirect);
    m_inverse.Swap(m_savedInverse);
    m_work.swap(m_savedWork);
    m_workRecords.swap(m_savedRecords);
    m_savedDirect.Truncate(0);
    m_savedInverse.Truncate(0);
    m_savedWork.clear();
    m_savedRecords.clear();
    m_saved = false;
}

Result CNtfsDefragRemap::CopyAside(uint32_t a, uint32_t x, uint32_t n, bool* persisted) {
    *persisted = false;
    // The data at a is what lies there physically, whoever owns it.
    OnNotice(kNoticePark, a, x, n);
    Result r = TakeBuffers();
    if (r == 0)
        r = ReadRaw(a, n, m_buffer2.data());
    if (r == 0)
        r = WriteRaw(x, n, m_buffer2.data());
    // The copy has to be on the device before MapClusters lets OnParked point an owner at it.
    if (r == 0 && m_raw != nullptr)
        r = m_raw->Flush(0);
    return r;
}

Result CNtfsDefragRemap::CopyToTarget(uint32_t source, uint32_t target, uint32_t count) {
    Result r = TakeBuffers();
    for (uint32_t done = 0; r == 0 && done < count;) {
        uint32_t p = 0, k = 0;
        // Places are looked up afresh and gathered piece by piece into one buffer, so scattered
        // parked data reaches the target in a single write. The buffer bounds count to
        // m_bufferClusters.
        r = GetMapped(source + done, count - done, &p, &k);
        if (r != 0 || k == 0)
            return api::kErrInvalid;
        OnNotice(kNoticeRead, p, 0, k);
        r = ReadRaw(p, k, m_buffer1.data() + (size_t{done} << m_shiftRemap));
        done += k;
    }
    if (r != 0)
        return r;
    OnNotice(kNoticeWrite, 0, target, count);
    r = WriteRaw(target, count, m_buffer1.data());
    if (r == 0 && m_raw != nullptr)
        r = m_raw->Flush(0);
    // OnMoved runs after the flush and before MoveOnce frees the source, so an error from it
    // leaves the source still taken.
    return r != 0 ? r : OnMoved(source, target, count);
}

// By default no owner is rewritten, so the maps keep each piece and it stays reachable through
// them.
Result CNtfsDefragRemap::OnParked(uint32_t, uint32_t, uint32_t, bool* persisted) {
    *persisted = false;
    return 0;
}

Result CNtfsDefragRemap::OnMoved(uint32_t, uint32_t, uint32_t) {
    return 0;
}

Result CNtfsDefragRemap::OnBeforeWrite(uint32_t, uint32_t) {
    return 0;
}

void CNtfsDefragRemap::OnNotice(uint32_t, uint32_t, uint32_t, uint32_t) {}

}  // namespace VOZD
