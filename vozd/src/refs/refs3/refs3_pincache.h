// Recently used B+ pages kept pinned with the key range each can hold, so
// that a later search whose key falls on a cached page starts there. Each
// transaction context has a cache (and one pin embedded in it); the volume
// has one that outlives transactions, filled at commit from the contexts'
// caches. A pin is valid only while its page's modification count is the one
// it noted; a stale pin is doomed (dropped) wherever a search meets it.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_keyrange.h"

namespace VOZD {

// Pin flags.
inline constexpr uint32_t kRefs3PinPinned = 0x1;     // holds a pin of its page
inline constexpr uint32_t kRefs3PinCaller = 0x2;     // the caller's flag given to AddToPinCache
inline constexpr uint32_t kRefs3PinCopy = 0x4;       // copied into a transaction's cache
inline constexpr uint32_t kRefs3PinIndexed = 0x8;    // entered in the cache index
inline constexpr uint32_t kRefs3PinEmbedded = 0x10;  // the pin embedded in a context

// Unpin mode of a pin's page when the pin goes.
inline constexpr uint32_t kRefs3PinUnpinMode = 50;

// Limits of the searches and of the volume cache's promotion.
inline constexpr uint32_t kRefs3PinScanByPage = 13;
inline constexpr uint32_t kRefs3PinScanById = 12;
inline constexpr uint32_t kRefs3PinVolumeLimit = 12;
inline constexpr uint32_t kRefs3PinFrontLeaves = 3;
// Leaf pins enter the cache index only once the cache holds this many.
inline constexpr uint32_t kRefs3PinIndexThreshold = 15;
// Property flag: the table's keys are cluster ranges.
inline constexpr uint32_t kRefs3PropertyRangeKeys = 0x2;
// Table flag: the table's pins stay out of the cache index.
inline constexpr uint32_t kRefs3TableNoPinIndex = 0x20000;

// A link of a most-recently-used list; a head links to itself when empty.
struct SmsPinLink {
    SmsPinLink* Next;
    SmsPinLink* Prev;

    void InitSelf() { Next = Prev = this; }
    bool Empty() const { return Next == this; }
};

class CmsCachedPin {
public:
    // A new empty pin: the context's embedded one when asked for and free,
    // else one from the memory manager; null when memory is short.
    static CmsCachedPin* Create(CmsTrCtx* ctx, bool useEmbedded, api::IBaseMemoryManager* mm);
    // Gives back the page's pin, unlinks the pin, releases its key range and
    // frees it (an embedded pin is marked free in its context).
    void Destroy(CmsTransactionCore* core);

    // Sets up a pin in place (the embedded pin of a context; Create's
    // fresh pins), empty: flags as given, links to itself.
    void Setup(api::IBaseMemoryManager* mm, uint32_t flags, CmsTrCtx* owner, void* node);

    // Valid while the page has not changed since the pin was made.
    bool IsValid() const;
    static CmsCachedPin* OfLink(SmsPinLink* link);
    void Unlink();

    api::IBaseMemoryManager* MemoryManager = nullptr;
    RANGE InnerRange{};  // the key of the pin in the cache index
    SmsPinLink Links{};
    SmsPage* Page = nullptr;
    CmsBPlusTable* Table = nullptr;
    CmsKeyRange KeyRange;
    uint32_t PinId = 0;
    uint32_t PageModificationCount = 0;
    uint32_t TableGeneration = 0;
    uint32_t PinFlags = 0;
    uint64_t LookupPosition[2]{};  // the stack's entry and slot that reached the page
    void* Node = nullptr;          // the allocation that holds the pin (heap pins)
    CmsTrCtx* Owner = nullptr;     // the context of the embedded pin
    uint8_t Level = 0;
    uint32_t TransactionSequence = 0;
    // Where the pin sits: the cache whose embedded pin it is, and its node in
    // that cache's index (flag 0x8).
    CmsPinCache* Home = nullptr;
    void* IndexNode = nullptr;
};

class CmsPinCache {
public:
    explicit CmsPinCache(api::IBaseMemoryManager* mm = nullptr);
    // Destroys the pins left (owners doom them with their core first, so
    // that the pages are unpinned through it) and the index.
    ~CmsPinCache();
    CmsPinCache(const CmsPinCache&) = delete;
    CmsPinCache& operator=(const CmsPinCache&) = delete;

    void SetMemoryManager(api::IBaseMemoryManager* mm) { m_mm = mm; }

    // Caches the page the stack reached (level, its key range), evicting the
    // least recently used pins while the cache holds limit; a valid pin of
    // the page already here moves to the front instead. Memory shortage
    // leaves the page uncached. quick (when given) receives the pin id and,
    // with keepEntry, the stack's entry.
    void AddToPinCache(CmsTrCtx* ctx, uint32_t limit, CmsBPlusTable* table,
                       const SmsLookupStack* stack, uint8_t level, const CmsKeyRange* keyRange,
                       bool keepEntry, uint32_t flag, SmsQuickIndex* quick);
    // The valid pin of the page among the first 13; stale pins met go to the
    // doom list (when given).
    CmsCachedPin* FindCachedPinByPage(SmsPinLink* doomList, const SmsPage* page);
    // The valid pin with that id and table among the first 12 (any valid one
    // without a table).
    CmsCachedPin* FindCachedPinById(SmsPinLink* doomList, const CmsBPlusTable* table,
                                    uint32_t pinId);
    // A valid pin of the table at the level (or above) whose range holds the
    // active expression: through the index for range keys, else among the
    // first limit - 1.
    CmsCachedPin* FindCachedPinByExpression(CmsTrCtx* ctx, SmsPinLink* doomList,
                                            CmsBPlusTable* table, uint8_t level, uint32_t limit);
    // Moves a pin forward: leaf pins to the front (at most three stay
    // there), index pins after the leaves and the pins of a higher level.
    void PromoteCachedPin(CmsCachedPin* pin, uint32_t limit);
    // A copy of the pin; linked at the front when cache is the context's own.
    static CmsCachedPin* TryCopyCachedPin(CmsTrCtx* ctx, CmsPinCache* cache, CmsCachedPin* pin);
    // Hands the context's pins of its active-in trees (from its active-in
    // mark on) to the volume's cache; pins that cannot go are destroyed.
    static void TransferTransactionCachedPins(CmsTrCtx* ctx);
    // One pin of that handing over; true when this pin moved, false when a
    // copy did or nothing (the caller destroys its pin).
    static bool TransferOneCachedPin(CmsTrCtx* ctx, CmsCachedPin* pin, CmsBPlusTable* table,
                                     SmsPinLink* doomList);
    void InsertCachedPinIntoIndex(CmsTrCtx* ctx, CmsCachedPin* pin, SmsPinLink* doomList);

    // Dooms every pin, but not pins of another table (when one is given) nor,
    // with generation not 0, valid pins of a later table generation. Without
    // a doom list the pins are destroyed.
    void DoomCachedPinsForTable(CmsTransactionCore* core, const CmsBPlusTable* table,
                                SmsPinLink* doomList, uint32_t generation);
    void DoomAllCachedPins(CmsTransactionCore* core);
    // Dooms the pin onto the list; next gets its successor (null at the end).
    void DoomCachedPin(CmsCachedPin* pin, SmsPinLink* doomList, CmsCachedPin** next);
    // Destroys the volume cache's pin of the page.
    static void DoomAndDeleteCachedPinForPage(CmsTrCtx* ctx, SmsPage* page);
    // Destroys every pin of a doom list.
    static void DestroyDoomList(CmsTransactionCore* core, SmsPinLink* doomList);

    // Links a pin: at the front, or at the end.
    void PushFront(CmsCachedPin* pin);
    void PushBack(CmsCachedPin* pin);

    uint32_t PinCount() const { return m_pinCount; }
    CmsCachedPin* Front() const;
    CmsCachedPin* Back() const;
    // The pin after pin in the list, or null.
    CmsCachedPin* After(const CmsCachedPin* pin) const;
    CmsAvlTableLite* Index() const { return m_index; }
    static const SmsPropertyDef* Property();
    // The next process-wide pin id (never 0).
    static uint32_t NextPinId();
    // The pin every context's own cache lends first, and whether it is lent.
    CmsCachedPin* EmbeddedPin() { return &m_embedded; }
    bool EmbeddedInUse() const { return m_embeddedInUse; }
    void SetEmbeddedInUse(bool inUse) { m_embeddedInUse = inUse; }

private:
    void RemoveFromIndex(CmsCachedPin* pin);
    bool MakeIndex();
    // Links without counting.
    void LinkBefore(SmsPinLink* at, CmsCachedPin* pin);

    api::IBaseMemoryManager* m_mm;
    SmsPinLink m_head;
    uint32_t m_pinCount = 0;
    CmsAvlTableLite* m_index = nullptr;
    CmsCachedPin m_embedded;
    bool m_embeddedInUse = false;
};

}  // namespace VOZD
