/*
 * Remembers pages found by earlier B+ tree lookups, so that a later one can find such a page again
 * by page, by id or by search key. A transaction's cache collects pins through AddToPinCache, and
 * TransferTransactionCachedPins hands those of its active tables to the volume's cache, which
 * orders them by level and may index leaf pins by key range. A cached pin counts as valid while
 * its modification count equals the page's. Removal takes two steps: dooming takes a pin out of
 * the list, the index and the page's record, and destroying then gives back the page pin and the
 * memory.
 */
#include "vozd/src/refs/refs3/refs3_pincache.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

SmsPropertyDef MakeIndexProperty() {
    SmsPropertyDef def{};
    def.DefinitionLength = sizeof(SmsPropertyDef);
    def.KeyType = MS_KEY_RANGE;
    def.PageSize = 2;
    def.MaxRowSize = 0xFFFFFFFFu;
    return def;
}

// Shared by the indexes of all caches; its key type makes the AVL index compare keys as ranges,
// not as plain bytes.
const SmsPropertyDef kPinIndexProperty = MakeIndexProperty();

// One counter serves every cache, so an id handed out by one cache is not repeated by another
// until the counter wraps.
uint32_t g_lastPinId = 0;

// The cache a context's own pins live in.
CmsPinCache* OwnCacheOf(CmsTrCtx* ctx) {
    return ctx != nullptr ? ctx->PinCache : nullptr;
}

// Null without a context or a volume; TransferOneCachedPin then moves nothing and leaves the pin
// with its caller.
CmsPinCache* VolumeCacheOf(CmsTrCtx* ctx) {
    return ctx != nullptr && ctx->Volume != nullptr ? ctx->Volume->GetPinCache() : nullptr;
}

}  // namespace

// ---- CmsCachedPin --------------------------------------------------------------

CmsCachedPin* CmsCachedPin::OfLink(SmsPinLink* link) {
    // The links sit inside the pin, so stepping back by their offset gives the pin. A list head is
    // not inside a pin: compare a link with the head before converting it.
    return reinterpret_cast<CmsCachedPin*>(reinterpret_cast<uint8_t*>(link) -
                                           offsetof(CmsCachedPin, Links));
}

// Overwrites the fields without giving back a page pin or leaving a list, so it suits only a new
// pin or one that went through Destroy. Home is not set here; Create fills it in for the embedded
// pin.
void CmsCachedPin::Setup(api::IBaseMemoryManager* mm, uint32_t flags, CmsTrCtx* owner, void* node) {
    MemoryManager = mm;
    InnerRange = {};
    Links.InitSelf();
    Page = nullptr;
    Table = nullptr;
    KeyRange.Reset();
    KeyRange.SetMemoryManager(mm);
    PinId = 0;
    PageModificationCount = 0;
    TableGeneration = 0;
    PinFlags = flags;
    LookupPosition[0] = LookupPosition[1] = 0;
    Node = node;
    Owner = owner;
    Level = 0;
    TransactionSequence = 0;
    IndexNode = nullptr;
}

// Uses the context cache's one embedded pin when the caller allows it and it is free, which saves
// an allocation; otherwise allocates. The new pin is in no list and holds no page yet. Null means
// that memory ran out or that there is no memory manager.
CmsCachedPin* CmsCachedPin::Create(CmsTrCtx* ctx, bool useEmbedded, api::IBaseMemoryManager* mm) {
    CmsPinCache* own = OwnCacheOf(ctx);
    if (useEmbedded && own != nullptr && !own->EmbeddedInUse()) {
        CmsCachedPin* pin = own->EmbeddedPin();
        pin->Setup(mm, kRefs3PinEmbedded, ctx, nullptr);
        pin->Home = own;
        own->SetEmbeddedInUse(true);
        return pin;
    }
    if (mm == nullptr)
        return nullptr;
    void* node = mm->Malloc(sizeof(CmsCachedPin), api::kMallocZero);
    if (node == nullptr)
        return nullptr;
    auto* pin = new (node) CmsCachedPin();
    pin->Setup(mm, 0, nullptr, node);
    return pin;
}

// Every recorded page change raises the page's count, so a pin taken at count 7 stops being valid
// once the page reaches 8: its key range and position may no longer fit the contents.
bool CmsCachedPin::IsValid() const {
    return Page != nullptr && PageModificationCount == Page->ModificationCount;
}

// The pin ends up linked to itself, so unlinking it a second time does no harm and After answers
// null for it.
void CmsCachedPin::Unlink() {
    Links.Prev->Next = Links.Next;
    Links.Next->Prev = Links.Prev;
    Links.InitSelf();
}

// Does not lower a cache's pin count, remove an index node or clear the page's CachedPin. A pin
// that a cache holds must therefore go through DoomCachedPin first.
void CmsCachedPin::Destroy(CmsTransactionCore* core) {
    if (Page != nullptr && (PinFlags & kRefs3PinPinned) != 0)
        Page->Unpin(core, kRefs3PinUnpinMode);
    Page = nullptr;
    Unlink();
    // A scratch buffer is marked free again, memory of its own is freed.
    KeyRange.Reset();
    // The embedded pin is part of its cache, so it is not freed but marked unused, and Create can
    // hand it out again.
    if ((PinFlags & kRefs3PinEmbedded) != 0) {
        if (Home != nullptr)
            Home->SetEmbeddedInUse(false);
        PinFlags = 0;
        return;
    }
    // Both values are members of the pin, so they are copied out before the destructor ends its
    // life.
    api::IBaseMemoryManager* mm = MemoryManager;
    void* node = Node;
    this->~CmsCachedPin();
    if (mm != nullptr && node != nullptr)
        mm->Free(node);
}

// ---- CmsPinCache ---------------------------------------------------------------

const SmsPropertyDef* CmsPinCache::Property() {
    return &kPinIndexProperty;
}

// Wraps from 0xFFFFFFFF to 1 and so skips 0, the id Setup gives a pin that has no number yet.
uint32_t CmsPinCache::NextPinId() {
    g_lastPinId = g_lastPinId == 0xFFFFFFFFu ? 1 : g_lastPinId + 1;
    return g_lastPinId;
}

CmsPinCache::CmsPinCache(api::IBaseMemoryManager* mm) : m_mm(mm) {
    m_head.InitSelf();
    m_embedded.Links.InitSelf();
}

// The pins go first, because dooming them may still delete nodes from the index. The index was
// built by placement new in memory from m_mm, hence the explicit destructor call and Free.
CmsPinCache::~CmsPinCache() {
    DoomAllCachedPins(nullptr);
    if (m_index != nullptr) {
        m_index->DeleteAll();
        m_index->~CmsAvlTableLite();
        m_mm->Free(m_index);
    }
}

CmsCachedPin* CmsPinCache::Front() const {
    return m_head.Next == &m_head ? nullptr : CmsCachedPin::OfLink(m_head.Next);
}

CmsCachedPin* CmsPinCache::Back() const {
    return m_head.Prev == &m_head ? nullptr : CmsCachedPin::OfLink(m_head.Prev);
}

// Null at the end of the list and also for an unlinked pin. Loops that may doom the current pin
// must therefore fetch its successor beforehand.
CmsCachedPin* CmsPinCache::After(const CmsCachedPin* pin) const {
    if (pin == nullptr || pin->Links.Next == &m_head || pin->Links.Next == &pin->Links)
        return nullptr;
    return CmsCachedPin::OfLink(pin->Links.Next);
}

// Placing before the head appends at the back, and placing before the head's Next puts the pin in
// front. The pin count is left alone, so this also serves moves within a cache and doom lists.
void CmsPinCache::LinkBefore(SmsPinLink* at, CmsCachedPin* pin) {
    pin->Links.Next = at;
    pin->Links.Prev = at->Prev;
    at->Prev->Next = &pin->Links;
    at->Prev = &pin->Links;
}

void CmsPinCache::PushFront(CmsCachedPin* pin) {
    LinkBefore(m_head.Next, pin);
    ++m_pinCount;
}

void CmsPinCache::PushBack(CmsCachedPin* pin) {
    LinkBefore(&m_head, pin);
    ++m_pinCount;
}

// The index is made when a pin first needs it. If that fails, the cache still works, since lookups
// by key then scan the list.
bool CmsPinCache::MakeIndex() {
    if (m_index != nullptr)
        return true;
    if (m_mm == nullptr)
        return false;
    void* block = m_mm->Malloc(sizeof(CmsAvlTableLite), 0);
    if (block == nullptr)
        return false;
    m_index = new (block) CmsAvlTableLite(m_mm);
    return true;
}

void CmsPinCache::RemoveFromIndex(CmsCachedPin* pin) {
    if ((pin->PinFlags & kRefs3PinIndexed) == 0)
        return;
    if (m_index != nullptr && pin->IndexNode != nullptr) {
        // The pin keeps its node: no search (and so no core) is needed.
        SmsQuickIndex at{};
        // A position is put together by hand from the stored node, with the index's present change
        // counter, as if a search had just found it.
        at.Node = pin->IndexNode;
        at.Entry = CmsAvlTableLite::EntryOfNode(static_cast<avl_link*>(pin->IndexNode));
        at.MatchState = kAvlFound;
        at.PageGeneration = m_index->ChangeCounter();
        m_index->DeleteNodeByReference(&at);
    }
    pin->IndexNode = nullptr;
    pin->PinFlags &= ~kRefs3PinIndexed;
}

// The pin keeps its page pin and its memory until Destroy runs. With a null doomList it is left in
// no list and belongs to the caller, which is how a transfer takes a pin out of its old cache.
void CmsPinCache::DoomCachedPin(CmsCachedPin* pin, SmsPinLink* doomList, CmsCachedPin** next) {
    // Read before the unlink, after which the pin no longer knows its neighbour.
    if (next != nullptr)
        *next = After(pin);
    if (pin == nullptr)
        return;
    pin->Unlink();
    if (m_pinCount != 0)
        --m_pinCount;
    // The page may record another cache's pin, for example when this one is a transaction's copy,
    // so the record is cleared only if it names this pin.
    if (pin->Page != nullptr && pin->Page->CachedPin == pin)
        pin->Page->CachedPin = nullptr;
    RemoveFromIndex(pin);
    if (doomList != nullptr)
        LinkBefore(doomList, pin);
}

void CmsPinCache::DestroyDoomList(CmsTransactionCore* core, SmsPinLink* doomList) {
    if (doomList == nullptr)
        return;
    // Destroy unlinks the pin it gets, which moves the loop on to the next one.
    while (doomList->Next != doomList)
        CmsCachedPin::OfLink(doomList->Next)->Destroy(core);
}

// Looks at no more than kRefs3PinScanByPage pins from the front, stale ones included, so null does
// not prove that the page has no pin further back. The pin found stays in the list, and no page
// pin is added for the caller.
CmsCachedPin* CmsPinCache::FindCachedPinByPage(SmsPinLink* doomList, const SmsPage* page) {
    CmsCachedPin* pin = Front();
    for (uint32_t looked = 0; pin != nullptr && looked < kRefs3PinScanByPage; ++looked) {
        CmsCachedPin* next = After(pin);
        if (pin->IsValid()) {
            if (pin->Page == page)
                return pin;
        } else if (doomList != nullptr) {
            DoomCachedPin(pin, doomList, nullptr);
        }
        pin = next;
    }
    return nullptr;
}

CmsCachedPin* CmsPinCache::FindCachedPinById(SmsPinLink* doomList, const CmsBPlusTable* table,
                                             uint32_t pinId) {
    CmsCachedPin* pin = Front();
    for (uint32_t looked = 0; pin != nullptr && looked < kRefs3PinScanById; ++looked) {
        CmsCachedPin* next = After(pin);
        if (pin->IsValid()) {
            // With a null table the id is ignored too, and the first valid pin is the answer.
            if (table == nullptr || (pin->PinId == pinId && pin->Table == table))
                return pin;
        } else if (doomList != nullptr) {
            DoomCachedPin(pin, doomList, nullptr);
        }
        pin = next;
    }
    return nullptr;
}

namespace {

// Whether the table's leaf pins belong in the cache index.
bool IndexesTable(const CmsBPlusTable* table) {
    if (table == nullptr || table->PropertyDef() == nullptr)
        return false;
    return (table->PropertyDef()->PropertyFlags & kRefs3PropertyRangeKeys) != 0 &&
           (table->TableFlags() & kRefs3TableNoPinIndex) == 0;
}

// The row's value is the pin's address itself, as InsertCachedPinIntoIndex stored it. A missing or
// short value gives null.
CmsCachedPin* PinOfIndexRow(const CmsRow& row) {
    CmsCachedPin* pin = nullptr;
    if (row.Value != nullptr && row.ValueLength >= sizeof(pin))
        std::memcpy(&pin, row.Value, sizeof(pin));
    return pin;
}

}  // namespace

// Searches by the context's active expression, in one of two ways. When the index has entries and
// both the table and the key length suit it, the index alone decides: a miss there does not fall
// back to the list. Otherwise the list is scanned from the front.
CmsCachedPin* CmsPinCache::FindCachedPinByExpression(CmsTrCtx* ctx, SmsPinLink* doomList,
                                                     CmsBPlusTable* table, uint8_t level,
                                                     uint32_t limit) {
    const SmsExpression* e = ctx != nullptr ? ctx->GetActiveExpression() : nullptr;
    if (e == nullptr || e->Key == nullptr)
        return nullptr;
    const uint32_t keyLength = e->Key->Length;
    if (m_index != nullptr && !m_index->IsEmpty() && IndexesTable(table) &&
        (keyLength == 12 || keyLength == 16) && e->Key->Data != nullptr) {
        // A 12-byte {u64, u32} key is widened to a 16-byte range key.
        uint64_t key[2] = {0, 0};
        std::memcpy(&key[0], e->Key->Data, 8);
        // The result has the layout of the RANGE keys in the index: a 12-byte key {100, 8} is
        // searched as the two 64-bit words {100, 8}.
        if (keyLength == 12) {
            uint32_t length = 0;
            std::memcpy(&length, e->Key->Data + 8, 4);
            key[1] = length;
        } else {
            std::memcpy(&key[1], e->Key->Data + 8, 8);
        }
        const CmsKey search{sizeof(key), reinterpret_cast<const uint8_t*>(key)};
        CmsRow row;
        if (m_index->PinInIndex(ctx, Property(), &search, 0, &row, nullptr, nullptr) != 0)
            return nullptr;
        CmsCachedPin* pin = PinOfIndexRow(row);
        if (pin == nullptr)
            return nullptr;
        if (!pin->IsValid()) {
            if (doomList != nullptr)
                DoomCachedPin(pin, doomList, nullptr);
            return nullptr;
        }
        // The index is keyed by range alone and not by table, so a hit may belong to another table
        // and must be checked. Indexed pins are leaf pins, so this path finds nothing for a higher
        // level.
        return pin->Table == table && pin->Level == level ? pin : nullptr;
    }
    CmsCachedPin* pin = Front();
    // Looks at limit - 1 pins: 7 for a limit of 8, and none for 0 or 1.
    for (uint32_t looked = 0; pin != nullptr && looked + 1 < limit; ++looked) {
        CmsCachedPin* next = After(pin);
        if (!pin->IsValid()) {
            if (doomList != nullptr)
                DoomCachedPin(pin, doomList, nullptr);
        } else if (pin->Table == table && pin->Level >= level &&
                   pin->KeyRange.IsExpressionInRange(ctx, table)) {
            // Unlike the index path, the scan also accepts a pin above the level asked for, so the
            // caller has to look at the Level of the answer.
            return pin;
        }
        pin = next;
    }
    return nullptr;
}

// Moves a pin already counted in this cache; the count stays the same. The order aimed at is a few
// leaf pins in front, then the others from higher levels down to lower ones, which bounded scans
// from the front then meet first.
void CmsPinCache::PromoteCachedPin(CmsCachedPin* pin, uint32_t limit) {
    if (pin == nullptr)
        return;
    pin->Unlink();
    // Pass over the leaf pins at the front (at most three).
    SmsPinLink* at = m_head.Next;
    uint32_t passed = 0;
    SmsPinLink* third = nullptr;
    while (at != &m_head && passed < kRefs3PinFrontLeaves && CmsCachedPin::OfLink(at)->Level == 0) {
        ++passed;
        if (passed == kRefs3PinFrontLeaves)
            third = at;
        at = at->Next;
    }
    // A leaf pin goes to the very front. With leaves A, B, C and an upper pin X in the list,
    // adding D gives D, A, B, X, C: the third old leaf moves to the back. If C was already last,
    // nothing has to move.
    if (pin->Level == 0) {
        LinkBefore(m_head.Next, pin);
        if (third != nullptr && third->Next != &m_head) {
            // At most three leaf pins stay at the front.
            CmsCachedPin* moved = CmsCachedPin::OfLink(third);
            moved->Unlink();
            LinkBefore(&m_head, moved);
        }
        return;
    }
    // Leaves already passed count towards the limit. Behind them, a level 2 pin passes pins of
    // levels 3 and 2 and lands before the first of level 1, or earlier when the limit is reached.
    uint32_t looked = passed;
    while (at != &m_head && looked < limit && CmsCachedPin::OfLink(at)->Level >= pin->Level) {
        ++looked;
        at = at->Next;
    }
    LinkBefore(at, pin);
}

// Records the page of a lookup in this cache and, through quick, tells the caller how to find it
// again. A page that already has a valid pin within the scan keeps that pin, with its old key
// range and position. Failure to make a pin is silent: quick is then left untouched.
void CmsPinCache::AddToPinCache(CmsTrCtx* ctx, uint32_t limit, CmsBPlusTable* table,
                                const SmsLookupStack* stack, uint8_t level,
                                const CmsKeyRange* keyRange, bool keepEntry, uint32_t flag,
                                SmsQuickIndex* quick) {
    if (stack == nullptr || stack->Page == nullptr || table == nullptr)
        return;
    SmsPage* page = stack->Page;
    SmsPinLink doomed;
    doomed.InitSelf();
    CmsCachedPin* pin = FindCachedPinByPage(&doomed, page);
    if (pin != nullptr) {
        // Relinked without PushFront, which would count the pin a second time.
        pin->Unlink();
        LinkBefore(m_head.Next, pin);
    } else {
        // Makes room from the back: with a limit of 8 and 8 pins, one is doomed and the new pin
        // brings the count back to 8. An evicted embedded pin stays in use until the doom list is
        // destroyed below, so Create allocates in that case.
        while (m_pinCount != 0 && m_pinCount >= limit)
            DoomCachedPin(Back(), &doomed, nullptr);
        pin = CmsCachedPin::Create(ctx, this == OwnCacheOf(ctx), m_mm);
        if (pin != nullptr) {
            pin->Table = table;
            if (keyRange != nullptr && !keyRange->CopyTo(ctx, &pin->KeyRange)) {
                // Page is still null here, so Destroy gives back no page pin, and none was taken.
                pin->Destroy(ctx);
                pin = nullptr;
            }
        }
        if (pin != nullptr) {
            // The cached pin holds a page pin of its own, apart from the caller's. The
            // kRefs3PinPinned flag set below makes Destroy give it back.
            ++page->Pins;
            pin->PageModificationCount = page->ModificationCount;
            pin->TableGeneration = table->ViewGeneration();
            pin->LookupPosition[0] = reinterpret_cast<uintptr_t>(stack->Entry);
            pin->LookupPosition[1] = stack->SlotIndex;
            pin->Page = page;
            pin->Level = level;
            // The embedded bit must survive, since Destroy decides by it whether to free the
            // memory. Bit 0 of flag becomes bit 1 of the pin's flags, so 1 turns into 2.
            pin->PinFlags =
                (pin->PinFlags & kRefs3PinEmbedded) | kRefs3PinPinned | ((flag & 1) << 1);
            pin->PinId = NextPinId();
            PushFront(pin);
        }
    }
    // The modification count goes along so that a later user can tell whether the page changed
    // since.
    if (quick != nullptr && pin != nullptr) {
        quick->PinIdentity = pin->PinId;
        quick->Entry = keepEntry ? stack->Entry : nullptr;
        quick->SlotIndex = stack->SlotIndex;
        quick->PageGeneration = page->ModificationCount;
    }
    DestroyDoomList(ctx, &doomed);
}

// The copy keeps the source's id and takes a page pin of its own. It is linked in only when the
// target is the context's own cache; for another cache the caller must link or destroy it.
CmsCachedPin* CmsPinCache::TryCopyCachedPin(CmsTrCtx* ctx, CmsPinCache* cache, CmsCachedPin* pin) {
    if (cache == nullptr || pin == nullptr)
        return nullptr;
    const bool own = cache == OwnCacheOf(ctx);
    CmsCachedPin* copy = CmsCachedPin::Create(ctx, own, cache->m_mm);
    if (copy == nullptr)
        return nullptr;
    if (!pin->KeyRange.CopyTo(ctx, &copy->KeyRange)) {
        copy->Destroy(ctx);
        return nullptr;
    }
    copy->Page = pin->Page;
    copy->Table = pin->Table;
    copy->PinId = pin->PinId;
    copy->PageModificationCount = pin->PageModificationCount;
    copy->TableGeneration = pin->TableGeneration;
    copy->LookupPosition[0] = pin->LookupPosition[0];
    copy->LookupPosition[1] = pin->LookupPosition[1];
    copy->Level = pin->Level;
    copy->InnerRange = pin->InnerRange;
    if (copy->Page != nullptr)
        ++copy->Page->Pins;
    // The copy and index marks describe the source's place, not the copy's. The embedded bit has
    // to come from the copy's own storage: taken from an embedded source, it would keep Destroy
    // from freeing an allocated copy.
    copy->PinFlags = (pin->PinFlags & ~(kRefs3PinCopy | kRefs3PinIndexed | kRefs3PinEmbedded)) |
                     (copy->PinFlags & kRefs3PinEmbedded);
    if (own) {
        cache->PushFront(copy);
        // Marks a pin that TransferOneCachedPin must not move to the volume's cache.
        copy->PinFlags |= kRefs3PinCopy;
    }
    return copy;
}

// Takes leaf pins of suitable tables, once the cache holds at least kRefs3PinIndexThreshold pins.
// Any refusal or failure leaves the pin in the list without an index entry.
void CmsPinCache::InsertCachedPinIntoIndex(CmsTrCtx* ctx, CmsCachedPin* pin, SmsPinLink* doomList) {
    if (pin == nullptr || pin->Level != 0 || m_pinCount < kRefs3PinIndexThreshold ||
        !IndexesTable(pin->Table))
        return;
    RemoveFromIndex(pin);
    if (!MakeIndex())
        return;
    RANGE inner{};
    if (!pin->KeyRange.GetInnerRange(&inner) || inner.Length == 0)
        return;
    pin->InnerRange = inner;
    // The end is exclusive and stops at the largest 64-bit value where the sum would overflow, so
    // a range near the top does not wrap round to a small end.
    const uint64_t end =
        inner.Length > ~uint64_t{0} - inner.Start ? ~uint64_t{0} : inner.Start + inner.Length;
    // Pins whose ranges overlap this one's are in the way: doomed, so that a
    // cluster finds at most one pin. A bounded number of tries.
    for (uint32_t tries = 0; tries < kRefs3PinScanByPage; ++tries) {
        const CmsKey key{sizeof(RANGE), reinterpret_cast<const uint8_t*>(&pin->InnerRange)};
        CmsRow row;
        SmsQuickIndex at{};
        CmsCachedPin* other = nullptr;
        // The first probe looks for an entry matching the new range. On a miss, the position it
        // left leads to the next entry, which overlaps if it starts before end: for {100, 50} the
        // end is 150, so a neighbour at 140 is in the way and one at 150 is not.
        if (m_index->PinInIndex(ctx, Property(), &key, 0, &row, nullptr, &at) == 0) {
            other = PinOfIndexRow(row);
        } else if (!m_index->IsEmpty() &&
                   m_index->PinNextInIndex(kRefs3EnumForward, &row, nullptr, &at) == 0) {
            const auto* next = reinterpret_cast<const RANGE*>(row.Key.Data);
            if (next->Start < end)
                other = PinOfIndexRow(row);
        }
        if (other == nullptr)
            break;
        if (other == pin)
            return;
        if (doomList != nullptr)
            DoomCachedPin(other, doomList, nullptr);
        else
            RemoveFromIndex(other);  // nowhere to doom it: it only leaves the index
    }
    CmsCachedPin* self = pin;
    const CmsRow row(&pin->InnerRange, sizeof(RANGE), &self, sizeof(self));
    SmsQuickIndex placed{};
    // The node and the flag are set together and only on success, because RemoveFromIndex relies
    // on both.
    if (m_index->AddToIndex(ctx, Property(), &row, 0, &placed, nullptr) == 0) {
        pin->IndexNode = placed.Node;
        pin->PinFlags |= kRefs3PinIndexed;
    }
}

// Expects a pin that is already out of its old list. True means that the volume's cache now owns
// this very pin. False leaves it with the caller, who must destroy it, even when a copy of it was
// moved.
bool CmsPinCache::TransferOneCachedPin(CmsTrCtx* ctx, CmsCachedPin* pin, CmsBPlusTable*,
                                       SmsPinLink* doomList) {
    CmsPinCache* volume = VolumeCacheOf(ctx);
    if (volume == nullptr || pin == nullptr)
        return false;
    if ((pin->PinFlags & kRefs3PinCopy) != 0 || !pin->IsValid())
        return false;
    SmsPage* page = pin->Page;
    // A page records one pin. The recorded one stays unless the page is marked for re-validation
    // and the pin proves stale; one that is still valid is only moved forward.
    if (page->CachedPin != nullptr) {
        if ((page->Flags & kRefs3PagePinStale) == 0)
            return false;
        CmsCachedPin* recorded = page->CachedPin;
        if (recorded->IsValid()) {
            volume->PromoteCachedPin(recorded, kRefs3PinVolumeLimit);
            return false;
        }
        // This also clears the page's record, which the test before the hand-over requires to be
        // null.
        volume->DoomCachedPin(recorded, doomList, nullptr);
    }
    CmsCachedPin* moving = pin;
    CmsCachedPin* copy = nullptr;
    // The embedded pin lives inside the transaction's cache and cannot leave it, so an allocated
    // copy goes to the volume instead.
    if ((pin->PinFlags & kRefs3PinEmbedded) != 0) {
        copy = TryCopyCachedPin(ctx, volume, pin);
        if (copy == nullptr)
            return false;
        moving = copy;
    }
    // A scratch key buffer is only lent, so the keys get memory of their own before the pin joins
    // the volume's cache.
    const bool scratch = (moving->KeyRange.RangeFlags & CmsKeyRange::kScratch) != 0;
    if ((scratch && !moving->KeyRange.ReallocateKeysBuffer(ctx, moving->KeyRange.BufferCapacity,
                                                           nullptr, true)) ||
        !moving->IsValid() || page->CachedPin != nullptr) {
        if (copy != nullptr)
            copy->Destroy(ctx);
        return false;
    }
    page->CachedPin = moving;
    // PushBack counts the pin, which PromoteCachedPin does not; promotion then finds its place.
    // Indexing comes last, so the threshold test includes this pin.
    volume->PushBack(moving);
    volume->PromoteCachedPin(moving, kRefs3PinVolumeLimit);
    volume->InsertCachedPinIntoIndex(ctx, moving, doomList);
    page->Flags &= ~kRefs3PagePinStale;
    return moving == pin;
}

// Moves the pins of tables in the context's active slots, matched by the table itself or by its
// master. Pins of other tables stay in the transaction's cache.
void CmsPinCache::TransferTransactionCachedPins(CmsTrCtx* ctx) {
    CmsPinCache* own = OwnCacheOf(ctx);
    if (own == nullptr)
        return;
    SmsPinLink doomed;
    doomed.InitSelf();
    CmsCachedPin* pin = own->Front();
    while (pin != nullptr) {
        CmsCachedPin* next = own->After(pin);
        CmsBPlusTable* table = pin->Table;
        CmsBPlusTable* base = table != nullptr ? table->Master() : nullptr;
        bool active = false;
        // The slots in use run from ActiveInBegin up to the first null one.
        for (uint32_t i = ctx->ActiveInBegin; i < kRefs3ActiveInSlots; ++i) {
            const CmsBPlusTable* slot = ctx->ActiveInTrees[i];
            if (slot == nullptr)
                break;
            if (slot == table || (base != nullptr && slot == base)) {
                active = true;
                break;
            }
        }
        if (active) {
            // Without a doom list this only detaches the pin, which must be in no list before the
            // volume's cache links it. If the transfer does not take it, it is destroyed here.
            own->DoomCachedPin(pin, nullptr, nullptr);
            if (!TransferOneCachedPin(ctx, pin, base, &doomed))
                pin->Destroy(ctx);
        }
        pin = next;
    }
    DestroyDoomList(ctx, &doomed);
}

// A null table matches every pin, and generation 0 sets no bound. With generation 5, a valid pin
// of generation 6 is kept, while one of generation 5 goes, as does a stale one of any generation.
// With a doomList from the caller, destroying the pins is left to the caller.
void CmsPinCache::DoomCachedPinsForTable(CmsTransactionCore* core, const CmsBPlusTable* table,
                                         SmsPinLink* doomList, uint32_t generation) {
    SmsPinLink local;
    local.InitSelf();
    SmsPinLink* into = doomList != nullptr ? doomList : &local;
    CmsCachedPin* pin = Front();
    while (pin != nullptr) {
        CmsCachedPin* next = After(pin);
        const bool otherTable = table != nullptr && pin->Table != table;
        const bool newer = generation != 0 && pin->IsValid() && pin->TableGeneration > generation;
        if (!otherTable && !newer)
            DoomCachedPin(pin, into, nullptr);
        pin = next;
    }
    if (doomList == nullptr)
        DestroyDoomList(core, &local);
}

void CmsPinCache::DoomAllCachedPins(CmsTransactionCore* core) {
    if (m_pinCount == 0 && m_head.Next == &m_head)
        return;
    DoomCachedPinsForTable(core, nullptr, nullptr, 0);
}

// Drops the pin recorded on the page, valid or not; other pins on the same page, such as those in
// a transaction's cache, are not touched.
void CmsPinCache::DoomAndDeleteCachedPinForPage(CmsTrCtx* ctx, SmsPage* page) {
    if (page == nullptr || page->CachedPin == nullptr)
        return;
    CmsPinCache* volume = VolumeCacheOf(ctx);
    CmsCachedPin* pin = page->CachedPin;
    SmsPinLink doomed;
    doomed.InitSelf();
    if (volume == nullptr) {
        // Cleared before Destroy, whose unpin may release the page.
        page->CachedPin = nullptr;
        pin->Destroy(ctx);
        return;
    }
    volume->DoomCachedPin(pin, &doomed, nullptr);
    DestroyDoomList(ctx, &doomed);
}

}  // namespace VOZD
