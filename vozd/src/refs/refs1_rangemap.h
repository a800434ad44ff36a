// An ordered set of block runs, each mapped linearly onto a second run: the
// clusters a checkpoint is to free, and the ranges a tree update releases.
// Adding a run merges it with touching runs that continue its mapping;
// deleting one shortens or splits the entry holding it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/avl_tree.h"
#include "vozd/src/refs/refs1_base.h"

namespace VOZD {

// Block Start + i corresponds to Value + i for every i below Length. The
// first 16 bytes are the entry's key.
struct SmsRangeMapEntry {
    uint64_t Start;
    uint64_t Length;
    uint64_t Value;
};
static_assert(sizeof(SmsRangeMapEntry) == 24);
static_assert(offsetof(SmsRangeMapEntry, Length) == 8);
static_assert(offsetof(SmsRangeMapEntry, Value) == 16);

// Where FindMappedValue stopped, so that the next call of a walk goes on
// without a new search. Empty when Node is null.
struct SmsRangeMapPosition {
    const SmsRangeMapEntry* Entry;
    avl_link* Node;
    uint32_t Result;  // avl_result of the search that gave it
};

// Memory for one node taken in advance, so that an add or delete that must
// make a node cannot run out of memory at the last moment. An operation that
// uses it clears Node; an unused one goes back with CleanupPreAllocatedEntry.
struct SmsRangeMapNode {
    void* Node;
};

class CmsRangeMap1 {
public:
    CmsRangeMap1() { m_tree.init(); }
    explicit CmsRangeMap1(api::IBaseMemoryManager* mm) { Init(mm); }
    ~CmsRangeMap1() { Clear(); }
    CmsRangeMap1(const CmsRangeMap1&) = delete;
    CmsRangeMap1& operator=(const CmsRangeMap1&) = delete;

    void Init(api::IBaseMemoryManager* mm);

    // Callers keep these rules: an added run overlaps no entry whose mapping
    // it does not continue; a deleted run lies wholly inside one entry.
    Result AddEntry(CmsTransactionCore1* core, const SmsRangeMapEntry& entry,
                    SmsRangeMapNode* reserved);
    // kNtNotFound when the run's first block is unmapped. Value is not used.
    Result DeleteEntry(CmsTransactionCore1* core, const SmsRangeMapEntry& entry,
                       SmsRangeMapNode* reserved);
    // True when the range's first block is mapped: out is where it maps to
    // and how much of the range is mapped. False: out is the unmapped stretch
    // at the range's start.
    bool FindMappedValue(CmsTransactionCore1* core, const RANGE& range, RANGE* out,
                         SmsRangeMapPosition* position);
    // Moves the other map's entries starting below the limit into this one.
    void Merge(CmsTransactionCore1* core, CmsRangeMap1* other, const uint64_t& limit);
    void DeleteAll(CmsTransactionCore1* core);

    // kErrNoMemory when the memory is short.
    Result PreAllocateEntry(SmsRangeMapNode* reserved);
    void CleanupPreAllocatedEntry(SmsRangeMapNode* reserved);

    // Entries in start order; null past the last.
    const SmsRangeMapEntry* First() const;
    const SmsRangeMapEntry* Next(const SmsRangeMapEntry* entry) const;
    uint32_t Count() const { return m_tree.count; }
    bool Empty() const { return m_tree.count == 0; }

private:
    SmsRangeMapEntry* Lookup(uint64_t block, avl_link** at, avl_result* result) const;
    Result InsertNew(const SmsRangeMapEntry& entry, SmsRangeMapNode* reserved);
    void Remove(avl_link* node);
    void Clear();

    api::IBaseMemoryManager* m_pMM = nullptr;
    avl_tree m_tree{};
};

}  // namespace VOZD
