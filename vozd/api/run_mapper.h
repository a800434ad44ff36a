// Run list: a sorted array of runs, each mapping a range of virtual units
// onto physical units or onto nothing (a hole). A byte bound makes it a
// bounded cache, under one of two policies chosen at construction: a size
// limit forgets a third of its runs, away from the insertion, when full; a
// budget keeps the most recent (highest) runs and drops the oldest, both when
// an insertion would pass it and when the owner calls TrimHead.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "core/api/log.h"
#include "core/api/memory.h"

namespace api {

enum class RunBound {
    kLimit,   // drop a third of the runs around the insertion when full
    kBudget,  // keep the newest runs; the owner trims with TrimHead
};

template <class T>
class CRunMapperT {
public:
    struct Run {
        T virt;
        T phys;  // kHole: mapped nowhere
        T length;
    };
    static constexpr T kHole = static_cast<T>(~T{0});
    static constexpr uint64_t kNoLimit = ~uint64_t{0};
    static constexpr uint64_t kNoBudget = kNoLimit;

    // bound: bytes the runs may take (kNoLimit: unbounded).
    CRunMapperT(IBaseMemoryManager* mm, uint64_t bound, RunBound policy = RunBound::kLimit)
        : m_pMemMgr(mm), m_limit(bound), m_policy(policy) {}
    ~CRunMapperT() { Release(); }
    CRunMapperT(const CRunMapperT&) = delete;
    CRunMapperT& operator=(const CRunMapperT&) = delete;

    uint64_t Count() const { return m_count; }
    uint64_t Capacity() const { return m_capacity; }  // bytes
    uint64_t Bound() const { return m_limit; }
    RunBound Policy() const { return m_policy; }

    // End of the last run: the virtual size the list describes.
    T GetTotal() const {
        if (m_count == 0)
            return 0;
        const Run& r = m_pRuns[m_count - 1];
        return static_cast<T>(r.virt + r.length);
    }

    // Bytes to reserve for n runs: room for the splits an update can make.
    static constexpr uint64_t GetMinBytesToStore(uint64_t runs) { return 3 * sizeof(Run) * runs; }

    bool GetEntry(uint64_t index, T* virt, T* phys, T* length) const {
        if (index >= m_count)
            return false;
        const Run& r = m_pRuns[index];
        if (virt != nullptr)
            *virt = r.virt;
        if (phys != nullptr)
            *phys = r.phys;
        if (length != nullptr)
            *length = r.length;
        return true;
    }

    // True with the index of the run holding unit; otherwise false with the
    // index at which a run starting at unit would be inserted.
    bool LookupIndex(T unit, uint64_t* index) const { return Locate(unit, index); }

    // The physical unit backing unit (kHole in a hole) and the units from it
    // to the end of its run.
    bool LookupEntry(T unit, T* phys, T* length, uint64_t* index = nullptr,
                     T* virtStart = nullptr) const {
        uint64_t i;
        if (!Locate(unit, &i))
            return false;
        const Run& r = m_pRuns[i];
        const T off = static_cast<T>(unit - r.virt);
        if (phys != nullptr)
            *phys = r.phys == kHole ? kHole : static_cast<T>(r.phys + off);
        if (length != nullptr)
            *length = static_cast<T>(r.length - off);
        if (index != nullptr)
            *index = i;
        if (virtStart != nullptr)
            *virtStart = r.virt;
        return true;
    }

    // Whether any unit from unit to lastUnit (inclusive) is covered; the
    // outputs describe the covering run from unit or from its first unit.
    bool IsMapped(T unit, T lastUnit, T* virt, T* phys, T* length) const {
        uint64_t i;
        if (Locate(unit, &i)) {
            const Run& r = m_pRuns[i];
            const T off = static_cast<T>(unit - r.virt);
            if (virt != nullptr)
                *virt = unit;
            if (phys != nullptr)
                *phys = r.phys == kHole ? kHole : static_cast<T>(r.phys + off);
            if (length != nullptr)
                *length = static_cast<T>(r.length - off);
            return true;
        }
        if (i >= m_count || m_pRuns[i].virt > lastUnit)
            return false;
        return GetEntry(i, virt, phys, length);
    }

    // Maps the range over whatever the list held for it; false only when
    // memory runs out.
    bool AddEntry(T virt, T phys, T length) {
        if (m_policy == RunBound::kBudget && length != 0)
            ReserveUpdate();
        return AddRun(virt, phys, length);
    }
    // Drops every mapping at and after unit.
    void Truncate(T unit);
    // Drops a third of the runs away from an insertion index; true when
    // runs moved to the front.
    bool Trim(uint64_t index);
    // Settles overlaps and merges from a run onward; the earlier run wins.
    void Consolidate(uint64_t index);
    bool PreAllocate(uint64_t runs);
    // Keeps the newest runs within half the bound once they take half of it
    // or more; nothing without a bound or without runs.
    void TrimHead();
    // A copy of other's runs, capacity and bound; false (and this list
    // unchanged) when memory runs out.
    bool Clone(const CRunMapperT& other);
    // Exchanges the two lists whole. Each array stays with the manager it
    // came from, so the managers are exchanged with them.
    void Swap(CRunMapperT& other);
    bool IsEquivalent(const CRunMapperT& other) const;
    // Writes the runs as trace lines (mask 16, indent 6).
    void Trace(IBaseLog* log) const;

private:
    static constexpr uint64_t kNone = ~uint64_t{0};

    bool Locate(T unit, uint64_t* index) const;
    bool AddRun(T virt, T phys, T length);
    // An update inserts at most two runs (the new one and the rest of a run
    // it splits). Under a budget the room for both is made before anything
    // changes, so the trim can never evict the mapping being added.
    void ReserveUpdate() {
        if (m_limit == kNoLimit || m_count == 0 || (m_count + 2) * sizeof(Run) <= m_limit)
            return;
        KeepLast(HeadKeep());
        if ((m_count + 2) * sizeof(Run) > m_limit)
            KeepLast(0);  // a budget of a few runs holds one update at a time
    }
    bool Insert(uint64_t at, const Run& run);
    void Remove(uint64_t at) {
        std::memmove(m_pRuns + at, m_pRuns + at + 1, (m_count - at - 1) * sizeof(Run));
        --m_count;
    }
    // Whether a mapping of unit v onto p carries on run r.
    static bool Continues(const Run& r, T v, T p) {
        if (r.phys == kHole || p == kHole)
            return r.phys == p;
        return static_cast<T>(r.phys + (v - r.virt)) == p;
    }
    void Release() {
        if (m_pRuns != nullptr)
            m_pMemMgr->Free(m_pRuns);
        m_pRuns = nullptr;
        m_capacity = 0;
        m_count = 0;
    }

    // Runs TrimHead keeps: half the bound, rounded down to a power of two.
    uint64_t HeadKeep() const {
        const uint64_t half = m_limit / 2;
        if (half == 0)
            return 0;
        return (uint64_t{1} << (63 - __builtin_clzll(half))) / sizeof(Run);
    }
    void KeepLast(uint64_t keep) {
        if (keep >= m_count)
            return;
        std::memmove(m_pRuns, m_pRuns + (m_count - keep), keep * sizeof(Run));
        m_count = keep;
    }

    IBaseMemoryManager* m_pMemMgr;
    uint64_t m_count = 0;
    uint64_t m_capacity = 0;
    uint64_t m_limit;
    RunBound m_policy;
    Run* m_pRuns = nullptr;
};

template <class T>
bool CRunMapperT<T>::Locate(T unit, uint64_t* index) const {
    *index = 0;
    if (m_count == 0)
        return false;
    const Run& first = m_pRuns[0];
    if (unit < first.virt)
        return false;
    if (static_cast<T>(unit - first.virt) < first.length)
        return true;
    const Run& last = m_pRuns[m_count - 1];
    if (unit >= last.virt) {
        if (static_cast<T>(unit - last.virt) < last.length) {
            *index = m_count - 1;
            return true;
        }
        *index = m_count;
        return false;
    }
    int64_t low = 1;
    int64_t high = static_cast<int64_t>(m_count) - 2;
    while (low <= high) {
        const int64_t mid = low + (high - low) / 2;
        const Run& r = m_pRuns[mid];
        if (unit < r.virt) {
            high = mid - 1;
        } else if (static_cast<T>(unit - r.virt) < r.length) {
            *index = static_cast<uint64_t>(mid);
            return true;
        } else {
            low = mid + 1;
        }
    }
    *index = static_cast<uint64_t>(high + 1);
    return false;
}

template <class T>
bool CRunMapperT<T>::Insert(uint64_t at, const Run& run) {
    constexpr uint64_t kRec = sizeof(Run);
    const uint64_t need = (m_count + 1) * kRec;
    if (m_capacity < need) {
        const uint64_t used = m_count * kRec;
        uint64_t cap;
        if (m_count == 0) {
            cap = 64;
        } else if (used > 65536) {
            cap = m_capacity + 65536;
        } else if (m_capacity != 0 && (m_capacity & (m_capacity - 1)) == 0) {
            cap = m_capacity * 2;
        } else {
            cap = uint64_t{1} << (63 - __builtin_clzll(used) + 2);
        }
        if (cap > m_limit && m_capacity < m_limit)
            cap = m_limit;
        // A limit below the need must not shrink the array under the runs.
        if (cap < need)
            cap = need;
        auto* runs = static_cast<Run*>(m_pMemMgr->Malloc(cap, uint32_t{0}));
        if (runs == nullptr)
            return false;
        if (m_pRuns != nullptr) {
            std::memcpy(runs, m_pRuns, at * kRec);
            std::memcpy(runs + at + 1, m_pRuns + at, (m_count - at) * kRec);
            m_pMemMgr->Free(m_pRuns);
        }
        m_pRuns = runs;
        m_capacity = cap;
    } else {
        std::memmove(m_pRuns + at + 1, m_pRuns + at, (m_count - at) * kRec);
    }
    m_pRuns[at] = run;
    ++m_count;
    return true;
}

template <class T>
bool CRunMapperT<T>::AddRun(T v, T p, T n) {
    if (n == 0)
        return true;
    for (;;) {
        const T e = static_cast<T>(v + n);
        bool haveRest = false;
        Run rest{};
        uint64_t k;
        bool inRun = Locate(v, &k);
        uint64_t changed = kNone;
        uint64_t insertAt = kNone;
        if (m_count == 0 || (!inRun && k == 0)) {
            insertAt = 0;
        } else {
            uint64_t i = k;
            if (!inRun) {
                const Run& prev = m_pRuns[k - 1];
                if (static_cast<T>(prev.virt + prev.length) == v && Continues(prev, v, p)) {
                    i = k - 1;
                    inRun = true;
                } else {
                    insertAt = k;
                }
            }
            if (inRun) {
                Run& r = m_pRuns[i];
                const T off = static_cast<T>(v - r.virt);
                if (Continues(r, v, p)) {
                    if (static_cast<T>(off + n) > r.length)
                        r.length = static_cast<T>(off + n);
                    changed = i;
                } else {
                    if (static_cast<T>(off + n) < r.length) {
                        haveRest = true;
                        rest.virt = e;
                        rest.phys = r.phys == kHole ? kHole : static_cast<T>(r.phys + off + n);
                        rest.length = static_cast<T>(r.length - (off + n));
                    }
                    if (off != 0) {
                        r.length = off;
                        insertAt = i + 1;
                    } else {
                        // A shorter range keeps the run's length; the rest
                        // put back below corrects it.
                        r.phys = p;
                        if (n > r.length)
                            r.length = n;
                        changed = i;
                    }
                }
            }
        }
        if (insertAt != kNone) {
            if (m_policy == RunBound::kLimit) {
                if ((m_count + 1) * sizeof(Run) >= m_limit && Trim(insertAt)) {
                    // Positions moved: put the rest back and start over.
                    if (haveRest && !AddRun(rest.virt, rest.phys, rest.length))
                        return false;
                    continue;
                }
            } else if (m_limit != kNoLimit && m_count != 0 &&
                       (m_count + 1) * sizeof(Run) > m_limit) {
                // A budget is a bound, not a hint: the oldest runs go before
                // the array passes it (ReserveUpdate makes this the rare
                // case). Every trim leaves at most half the runs, so this
                // ends.
                KeepLast(HeadKeep());
                if (haveRest && !AddRun(rest.virt, rest.phys, rest.length))
                    return false;
                continue;
            }
            if (!Insert(insertAt, Run{v, p, n}))
                return false;
            Consolidate(insertAt);
            Consolidate(insertAt + 1);
        } else if (changed == 0) {
            Consolidate(0);
            Consolidate(1);
        } else {
            Consolidate(changed - 1);
            Consolidate(changed);
        }
        return haveRest ? AddRun(rest.virt, rest.phys, rest.length) : true;
    }
}

template <class T>
void CRunMapperT<T>::Consolidate(uint64_t index) {
    uint64_t cur = index;
    while (cur + 1 < m_count) {
        Run& c = m_pRuns[cur];
        Run& next = m_pRuns[cur + 1];
        const T rel = static_cast<T>(next.virt - c.virt);
        if (rel > c.length)
            return;  // a gap
        if (rel < c.length) {
            const T d = static_cast<T>(c.length - rel);
            if (next.length <= d) {
                Remove(cur + 1);
                continue;
            }
            next.virt = static_cast<T>(next.virt + d);
            next.length = static_cast<T>(next.length - d);
            if (next.phys != kHole)
                next.phys = static_cast<T>(next.phys + d);
        }
        const bool curHole = c.phys == kHole;
        if (curHole != (next.phys == kHole)) {
            ++cur;
            continue;
        }
        if (!curHole && static_cast<T>(c.phys + c.length) != next.phys)
            return;
        c.length = static_cast<T>(next.virt + next.length - c.virt);
        Remove(cur + 1);
    }
}

template <class T>
bool CRunMapperT<T>::Trim(uint64_t k) {
    const uint64_t c = m_count;
    const uint64_t t = c / 3;
    uint64_t d;
    uint64_t w;
    if (k < t) {
        d = 0;
        w = 2 * t;
    } else if (k <= 2 * t) {
        d = t / 2;
        w = 2 * t + t / 2;
    } else {
        d = t;
        w = c;
    }
    if (k < d || k > w)
        return false;
    m_count = w - d;
    if (d == 0)
        return false;
    std::memmove(m_pRuns, m_pRuns + d, (w - d) * sizeof(Run));
    return true;
}

template <class T>
void CRunMapperT<T>::Truncate(T unit) {
    if (m_count == 0)
        return;
    uint64_t k;
    if (Locate(unit, &k)) {
        Run& r = m_pRuns[k];
        r.length = static_cast<T>(unit - r.virt);
        m_count = r.length != 0 ? k + 1 : k;
    } else if (k < m_count) {
        m_count = k;  // before the first run (k = 0) or in a gap
    }
    if (m_count == 0)
        Release();
}

template <class T>
bool CRunMapperT<T>::PreAllocate(uint64_t runs) {
    if (runs > std::numeric_limits<uint64_t>::max() / sizeof(Run))
        return false;
    const uint64_t need = runs * sizeof(Run);
    if (m_capacity >= need)
        return true;
    auto* array = static_cast<Run*>(m_pMemMgr->Malloc(need, uint32_t{0}));
    if (array == nullptr)
        return false;
    if (m_pRuns != nullptr) {
        std::memcpy(array, m_pRuns, m_count * sizeof(Run));
        m_pMemMgr->Free(m_pRuns);
    }
    m_pRuns = array;
    m_capacity = need;
    return true;
}

template <class T>
void CRunMapperT<T>::TrimHead() {
    if (m_pRuns == nullptr || m_limit == kNoLimit)
        return;
    if (m_count * sizeof(Run) < m_limit / 2)
        return;
    KeepLast(HeadKeep());
}

template <class T>
bool CRunMapperT<T>::Clone(const CRunMapperT& other) {
    if (&other == this)
        return true;
    if (other.m_capacity == 0) {
        Release();
    } else if (other.m_capacity == m_capacity) {
        std::memcpy(m_pRuns, other.m_pRuns, other.m_count * sizeof(Run));
    } else {
        auto* runs = static_cast<Run*>(m_pMemMgr->Malloc(other.m_capacity, uint32_t{0}));
        if (runs == nullptr)
            return false;
        std::memcpy(runs, other.m_pRuns, other.m_count * sizeof(Run));
        Release();
        m_pRuns = runs;
        m_capacity = other.m_capacity;
    }
    m_count = other.m_count;
    m_limit = other.m_limit;
    m_policy = other.m_policy;
    return true;
}

template <class T>
void CRunMapperT<T>::Swap(CRunMapperT& other) {
    std::swap(m_pMemMgr, other.m_pMemMgr);
    std::swap(m_count, other.m_count);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_limit, other.m_limit);
    std::swap(m_policy, other.m_policy);
    std::swap(m_pRuns, other.m_pRuns);
}

template <class T>
bool CRunMapperT<T>::IsEquivalent(const CRunMapperT& other) const {
    if (m_count != other.m_count)
        return false;
    for (uint64_t i = 0; i < m_count; ++i) {
        const Run& a = m_pRuns[i];
        const Run& b = other.m_pRuns[i];
        if (a.virt != b.virt || a.phys != b.phys || a.length != b.length)
            return false;
    }
    return true;
}

template <class T>
void CRunMapperT<T>::Trace(IBaseLog* log) const {
    if (log == nullptr)
        return;
    log->Trace(kLogTrace, 6, "#        VCN        LCN      LEN");
    for (uint64_t i = 0; i < m_count; ++i) {
        const Run& r = m_pRuns[i];
        // Wide enough for the 64-bit list; the 32-bit lines come out as
        // "%04u 0x%08x 0x%08x 0x%08x".
        log->Trace(kLogTrace, 6, "%04llu 0x%08llx 0x%08llx 0x%08llx",
                   static_cast<unsigned long long>(i), static_cast<unsigned long long>(r.virt),
                   static_cast<unsigned long long>(r.phys),
                   static_cast<unsigned long long>(r.length));
    }
}

extern template class CRunMapperT<unsigned int>;
extern template class CRunMapperT<unsigned long long>;

}  // namespace api
