// Ordered, non-overlapping cluster runs in memory, in light AVL tables.
//
// A range map maps runs onto 64-bit values: in linear mode cluster start + i
// maps to value + i; in equal-value mode the value is a tag of the whole run.
// Adding a run merges it with the runs it touches that continue it; deleting
// one shortens or splits the entry holding it. A count map orders runs by
// length, then start, so that a run of a wanted size is found at once; a
// range-and-count map is a bounded cache of free runs kept in both orders,
// dropped whole when an update of it fails so that it never holds a run that
// is not free.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs1_rangemap.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

class CmsRangeMap : public UMemBased {
public:
    static constexpr uint8_t kLinear = 0;
    static constexpr uint8_t kEqualValue = 1;

    // Range keys (type 3), no size limits.
    static const SmsPropertyDef* Property();

    explicit CmsRangeMap(api::IBaseMemoryManager* mm, uint8_t mode = kLinear);
    // Frees what entries are left.
    ~CmsRangeMap();
    CmsRangeMap(const CmsRangeMap&) = delete;
    CmsRangeMap& operator=(const CmsRangeMap&) = delete;

    // Adds {start, length, value}, merging with the entries it touches that
    // continue it. newlyMapped: the clusters of the run no entry held
    // before. outEntry: the entry that carries the run when it merged into
    // one. quick: a position near the run's start to search from; it ends on
    // the entry that carries the run. outNode: that entry's tree node. A
    // pre-allocated row is consumed when a node is inserted. kErrNoMemory.
    Result AddEntry(CmsTransactionCore* core, const SmsRangeMapEntry& entry,
                    SmsPreAllocatedRow* preAllocated = nullptr, uint64_t* newlyMapped = nullptr,
                    SmsRangeMapEntry* outEntry = nullptr, SmsQuickIndex* quick = nullptr,
                    avl_link** outNode = nullptr);
    // AddEntry of {start, length, start}.
    Result AddRange(CmsTransactionCore* core, const RANGE& range);
    // Adds each entry with one node taken ahead (results not looked at);
    // kErrNoMemory when that node cannot be had.
    Result AddEntries(CmsTransactionCore* core, const SmsRangeMapEntry* entries, uint32_t count,
                      SmsQuickIndex* quick = nullptr);
    // A node for one entry, taken ahead. kErrNoMemory.
    Result PreAllocateEntry(SmsPreAllocatedRow* preAllocated);
    void CleanupPreAllocatedEntry(SmsPreAllocatedRow* preAllocated);

    // Removes {start, length} (the value is not read) from the entry that
    // holds its start: kNtNotFound when none does. A run that starts inside
    // an entry and ends before it splits it (the tail takes a node: the
    // pre-allocated row when given). With a quick index that holds an entry,
    // that entry is the one cut, and the quick index moves to the one after
    // it.
    Result DeleteEntry(CmsTransactionCore* core, const SmsRangeMapEntry& entry,
                       SmsPreAllocatedRow* preAllocated = nullptr, uint32_t unused = 0,
                       SmsQuickIndex* quick = nullptr);
    // Removes every mapped cluster of the range, stretch by stretch.
    Result DeleteRange(CmsTransactionCore* core, const RANGE& range,
                       SmsPreAllocatedRow* preAllocated = nullptr, SmsQuickIndex* quick = nullptr);

    // The stretch at the start of range: true with the entry that maps range's
    // start (translated: {where start maps to, the length mapped from there};
    // else the entry itself cut to the end of the range); false with the
    // unmapped stretch up to the next entry. expected (equal-value maps):
    // answer true only for that tag (0 takes any). outValue: the entry's
    // value. quick: where to search from; it is left on the stretch.
    bool FindMappedValueInternal(CmsTransactionCore* core, const RANGE& range, RANGE* out,
                                 bool translate, SmsQuickIndex* quick = nullptr,
                                 const uint64_t* expected = nullptr, uint64_t* outValue = nullptr,
                                 bool keepRange = true);
    // Positions quick on the entry holding the range's start; the lookup
    // status.
    Result PinRangeInIndex(CmsTransactionCore* core, const RANGE& range, SmsQuickIndex* quick);
    bool IsRangeIntersectingRangeMap(CmsTransactionCore* core, const RANGE& range);
    // Whether the range's start is mapped by an entry covering the whole
    // range.
    bool IsRangeMapped(CmsTransactionCore* core, const RANGE& range);

    // Moves the other map's entries here, up to (and without) one whose
    // start is all ones; count adds the clusters newly mapped here. An entry
    // that cannot be added stays in the other map and its status is
    // returned.
    Result Merge(CmsTransactionCore* core, CmsRangeMap* other, uint64_t* count = nullptr);
    void SwapTables(CmsRangeMap*) {}
    void Trace(const char*) const {}

    void DeleteAll() { m_table.DeleteAll(); }

    // Entries in start order (for walks and tests): the first at or after
    // cluster, or false.
    bool FirstAtOrAfter(CmsTransactionCore* core, uint64_t cluster, SmsRangeMapEntry* out);
    uint32_t Count() const { return m_table.Count(); }
    bool IsEmpty() const { return m_table.IsEmpty(); }
    uint8_t Mode() const { return m_mode; }
    uint32_t ChangeCounter() const { return m_changeCounter; }
    CmsAvlTableLite& Table() { return m_table; }
    api::IBaseMemoryManager* MemoryManager() const { return m_pMM; }

private:
    // Whether x = {start, ., value} continues a run that starts at a with
    // value v.
    bool Continues(uint64_t a, uint64_t v, uint64_t start, uint64_t value) const;
    // The entry holding cluster, positioned in quick; null when none (quick
    // then holds where the search ended).
    SmsRangeMapEntry* Lookup(CmsTransactionCore* core, uint64_t cluster, SmsQuickIndex* quick);
    SmsRangeMapEntry* Step(SmsQuickIndex* quick, bool forward);
    Result Insert(CmsTransactionCore* core, const SmsRangeMapEntry& entry,
                  SmsPreAllocatedRow* preAllocated, SmsQuickIndex* quick);

    CmsAvlTableLite m_table;
    uint32_t m_changeCounter = 0;
    uint8_t m_mode;
};

// Runs ordered by length, then start (key type 0x1001); key and value are
// the 16-byte run.
class CmsCountMap : public UMemBased {
public:
    static const SmsPropertyDef* Property();

    explicit CmsCountMap(api::IBaseMemoryManager* mm);
    ~CmsCountMap();
    CmsCountMap(const CmsCountMap&) = delete;
    CmsCountMap& operator=(const CmsCountMap&) = delete;

    // An equal run already there is the answer and nothing is added.
    Result AddEntry(CmsTransactionCore* core, const RANGE& range,
                    SmsPreAllocatedRow* preAllocated = nullptr, RANGE* outEntry = nullptr);
    // With a quick index its node goes; else the equal run. kNtNotFound.
    Result DeleteEntry(CmsTransactionCore* core, const RANGE& range,
                       SmsQuickIndex* quick = nullptr);
    // The run equal to range, else the smallest longer one (or as long and
    // starting after it): true and out. False (out = range) when none.
    bool FindMappedValue(CmsTransactionCore* core, const RANGE& range, RANGE* out,
                         SmsQuickIndex* quick = nullptr, uint32_t unused = 0);
    // The shortest run, or false.
    bool First(CmsTransactionCore* core, RANGE* out, SmsQuickIndex* quick = nullptr);
    void Trace(const char*) const {}

    void DeleteAll() { m_table.DeleteAll(); }
    uint32_t Count() const { return m_table.Count(); }
    bool IsEmpty() const { return m_table.IsEmpty(); }
    CmsAvlTableLite& Table() { return m_table; }

private:
    CmsAvlTableLite m_table;
};

// A bounded cache of free runs, by position and by length.
class CmsRangeAndCountMap : public UMemBased {
public:
    static constexpr uint32_t kDefaultLimit = 10000;

    explicit CmsRangeAndCountMap(api::IBaseMemoryManager* mm) : UMemBased(mm) {}
    ~CmsRangeAndCountMap();
    CmsRangeAndCountMap(const CmsRangeAndCountMap&) = delete;
    CmsRangeAndCountMap& operator=(const CmsRangeAndCountMap&) = delete;

    // Makes both maps, empty, with the limit 10000. kErrNoMemory.
    Result Init(api::IBaseMemoryManager* mm);
    // Caches a free run, merged with the cached runs it touches. At the limit
    // a run that touches none is taken only when it is longer than the
    // shortest cached run, which it then replaces. A failure drops the cache.
    void AddEntry(CmsTransactionCore* core, const RANGE& range, api::IBaseMemoryManager* mm);
    // Takes an allocated run out of the cache (cached runs it cuts keep their
    // remainders on either side; at the limit a split keeps only the longer one,
    // so the cache never passes its limit). quick: the first cached stretch,
    // when the caller has it. A failure drops the cache.
    void DeleteEntry(CmsTransactionCore* core, const RANGE& range, SmsQuickIndex* quick = nullptr);
    // A node for one range-map entry, taken ahead. kErrNoMemory.
    static Result PreAllocateRangeEntry(SmsPreAllocatedRow* preAllocated,
                                        api::IBaseMemoryManager* mm);
    // Empties both maps.
    void Drop();

    CmsRangeMap* RangeMap() const { return m_rangeMap; }
    CmsCountMap* CountMap() const { return m_countMap; }
    uint32_t Limit() const { return m_limit; }
    void SetLimit(uint32_t limit) { m_limit = limit; }

private:
    CmsRangeMap* m_rangeMap = nullptr;
    CmsCountMap* m_countMap = nullptr;
    uint32_t m_limit = 0;
};

}  // namespace VOZD
