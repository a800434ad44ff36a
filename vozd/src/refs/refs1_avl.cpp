// The in-memory tables: an AVL tree of nodes, each the tree's link followed
// by the row's index entry. Keys are ordered by the active expression of the
// transaction core, so every search pushes one first.
#include "vozd/src/refs/refs1_cursor.h"
#include "vozd/src/refs/refs1_table.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

// What the tree's callbacks get as their context: the core whose active
// expression orders the keys, and the node an insert links.
struct LiteCall {
    CmsTransactionCore1* Core;
    avl_link* Node;
    CmsTableCursor1* Cursor;
};

// The tree is given only compare and allocate callbacks. It never frees a node, so each caller
// that unlinks one with delete_node_ex decides whether and when to release it.
const avl_func kLiteFunctions = {&AvlTableLite_CompareDispatch, &AvlTableLite_AllocateDispatch};

// Link and entry share one allocation and the entry follows the link. Only the node address may go
// to Free; code holding an entry converts it back with NodeOfEntry first.
SmsIndexEntry1* EntryOfNode(avl_link* node) {
    return static_cast<SmsIndexEntry1*>(node->payload());
}

// Copies no bytes: key and value point into the node, so the row is valid only while that node
// lives and its entry is not rewritten.
void PointRowAt(SmsIndexEntry1* entry, CmsRow* row) {
    row->Key.Length = entry->KeyLength;
    row->Key.Data = entry->KeyBytes();
    row->ValueLength = entry->DataLength;
    row->Value = entry->DataBytes();
}

// Pushes the expression a search of the tree compares with. The context's
// stack is bounded: a full one fails the operation, as does a table whose
// key type has no rule.
Result PushSearch(CmsTransactionCore1* core, const SmsPropertyDef1* def, const CmsKey* key,
                  uint32_t flags) {
    SmsExpression1* e = core->PushActiveExpression(nullptr, key, def, flags);
    if (e == nullptr) {
        return api::kNtNoMemory;
    }
    if (e->KeyRule == nullptr || e->KeyRule->Compare == nullptr) {
        // The push has already succeeded here, so it is undone before failing. Callers rely on
        // this: after an error from PushSearch they return without popping, and after success they
        // pop exactly once.
        core->PopActiveExpression();
        return api::kNtInvalidParameter;
    }
    return api::kOk;
}

// Builds an unlinked node holding the row, in one block from the given manager. On null, status
// tells a row whose entry size comes out as 0 (kNtInvalidParameter) from lack of memory
// (kErrNoMemory).
avl_link* NewNode(api::IBaseMemoryManager* mm, const CmsRow* row, uint32_t zeroTail,
                  Result* status) {
    const uint32_t size =
        SmsIndexEntry1::SizeFor(row->Key.Data, row->Key.Length, row->Value, row->ValueLength);
    if (size == 0) {
        *status = api::kNtInvalidParameter;
        return nullptr;
    }
    auto* node = static_cast<avl_link*>(mm->Malloc(sizeof(avl_link) + size, 0));
    if (node == nullptr) {
        *status = api::kErrNoMemory;
        return nullptr;
    }
    EntryOfNode(node)->Initialize(row->Key.Data, row->Key.Length, row->Value, row->ValueLength,
                                  kRefs1EntryInMemory, zeroTail);
    *status = api::kOk;
    return node;
}

}  // namespace

// The search key the tree passes is ignored, because the active expression already carries it. An
// expression must therefore be on the core's stack during every find, insert and enumerate, or
// there is nothing to compare with.
int AvlTableLite_CompareDispatch(const void*, const void* entry, void* context) {
    auto* call = static_cast<LiteCall*>(context);
    const SmsExpression1* e = call->Core->GetActiveExpression();
    const auto* row = static_cast<const SmsIndexEntry1*>(entry);
    const CmsKey key{row->KeyLength, row->KeyBytes()};
    return e->KeyRule->Compare(call->Core, e, key);
}

// The node was allocated and filled before the search began, so the requested size is ignored and
// the tree just links the node that AddToIndex put in the call.
void* AvlTableLite_AllocateDispatch(uint64_t, void* context) {
    return static_cast<LiteCall*>(context)->Node;
}

uint32_t AvlTableLite_MatchDispatch(void* entry, void* cursor, void* context) {
    auto* call = static_cast<LiteCall*>(context);
    const auto* row = static_cast<const SmsIndexEntry1*>(entry);
    const CmsKey key{row->KeyLength, row->KeyBytes()};
    return static_cast<CmsTableCursor1*>(cursor)->Match(call->Core, &key);
}

// ---- CmsAvlTableLite1 ----------------------------------------------------------

CmsAvlTableLite1::CmsAvlTableLite1(api::IBaseMemoryManager* mm) : m_mm(mm) {
    m_tree.init();
}

CmsAvlTableLite1::~CmsAvlTableLite1() {
    DeleteAll();
}

// Takes the first node afresh on each round, since the one before it has been unlinked and freed.
// The change counter rises for each node, so positions remembered earlier no longer count as
// current.
void CmsAvlTableLite1::DeleteAll() {
    avl_link* node = nullptr;
    while (m_tree.search_idx(true, &node) != 0) {
        m_tree.delete_node_ex(node);
        ++m_changes;
        m_mm->Free(node);
    }
}

// Works back from a row's pointers to the entry that holds them, so the row must still carry the
// pointers PointRowAt gave it. A row copied to another buffer would yield a meaningless address.
SmsIndexEntry1* CmsAvlTableLite1::EntryOfRow(const CmsRow* row) {
    const auto key = reinterpret_cast<uintptr_t>(row->Key.Data);
    const auto value = reinterpret_cast<uintptr_t>(row->Value);
    uintptr_t start;
    // The key lies wholly inside the value, so the value follows the fixed part directly. An empty
    // value cannot contain a key and takes the other branch.
    if (row->ValueLength > 0 && value <= key && key + row->Key.Length <= value + row->ValueLength) {
        start = value - SmsIndexEntry1::kFixedSize;
    } else {
        // Here the padded key stands between the fixed part and the value. With a 10-byte key,
        // padded to 16, the entry starts 16 + kFixedSize bytes before the value.
        start = value - Refs1Align8(uint64_t{row->Key.Length}) - SmsIndexEntry1::kFixedSize;
    }
    return reinterpret_cast<SmsIndexEntry1*>(const_cast<uint8_t*>(row->Value) - (value - start));
}

void CmsAvlTableLite1::Remember(SmsQuickIndex1* quick, SmsIndexEntry1* entry, avl_link* node,
                                uint32_t result) const {
    if (quick != nullptr) {
        quick->Entry = entry;
        quick->Node = node;
        // The high half holds the change counter and the low half the search result: counter 5
        // with result 1 gives 0x500000001. Any later insert or unlink moves m_changes on, which is
        // how a stale position is recognised.
        quick->Result = (uint64_t{m_changes} << 32) | result;
    }
}

Result CmsAvlTableLite1::PinInIndex(CmsTransactionCore1* core, const SmsPropertyDef1* def,
                                    const CmsKey* key, uint32_t flags, CmsRow* row,
                                    SmsLookupStack1* stack, SmsQuickIndex1* quick) {
    avl_link* node = nullptr;
    avl_result result;
    if ((flags & (0x2 | 0x4)) != 0) {
        result = m_tree.search_idx(true, &node) != 0 ? kAvlFound : kAvlEmpty;
    } else {
        const Result status = PushSearch(core, def, key, flags);
        if (status != api::kOk) {
            return status;
        }
        // The call carries no node because find never asks for memory; only an insert needs one.
        LiteCall call{core, nullptr, nullptr};
        result = m_tree.find(&kLiteFunctions, &call, key, &node);
        core->PopActiveExpression();
    }
    // Done before the found test on purpose: a miss still records the node where the search ended
    // and the side the key falls on. AddToIndex can then link there without searching again, and
    // PinNextInIndex can step from a key that does not exist. In an empty tree both pointers are
    // null.
    Remember(quick, node != nullptr ? EntryOfNode(node) : nullptr, node, result);
    if (result != kAvlFound) {
        return api::kNtNotFound;
    }
    SmsIndexEntry1* entry = EntryOfNode(node);
    PointRowAt(entry, row);
    if (stack != nullptr) {
        stack->Entry = entry;
    }
    return api::kOk;
}

Result CmsAvlTableLite1::PinNextInIndex(CmsTransactionCore1*, const SmsPropertyDef1*,
                                        uint32_t flags, CmsRow* row, SmsLookupStack1* stack,
                                        SmsQuickIndex1* quick) {
    // The quick index is the only source of the position here, as the method takes no key. It has
    // to be filled by an earlier PinInIndex or by a previous step.
    if (quick == nullptr) {
        return api::kNtInvalidParameter;
    }
    auto* node = static_cast<avl_link*>(quick->Node);
    if (node == nullptr || !IsQuickCurrent(quick)) {
        // A node remembered before the tree changed may be gone.
        quick->Node = nullptr;
        return api::kNtNotFound;
    }
    const uint32_t result = QuickResult(quick);
    avl_link* next;
    if ((flags & 0x1) != 0) {
        // After a miss the remembered node may itself be the answer. With rows 10, 20 and 30, a
        // search for 15 that ended at 20 with kAvlBefore returns 20 going forward; had it ended at
        // 10 with kAvlAfter, the successor of 10 gives 20 as well. The backward branch mirrors
        // this.
        next = result == kAvlBefore ? node : avl_tree::RealSuccessor(node);
    } else {
        next = result == kAvlAfter ? node : avl_tree::RealPredecessor(node);
    }
    if (next == nullptr) {
        // Running off the end drops the position, so further steps also answer kNtNotFound until a
        // lookup fills the quick index again.
        quick->Node = nullptr;
        return api::kNtNotFound;
    }
    SmsIndexEntry1* entry = EntryOfNode(next);
    // The position is now an existing row, so it is stored as kAvlFound; keeping the old side
    // would make the next step return this same row again.
    Remember(quick, entry, next, kAvlFound);
    PointRowAt(entry, row);
    if (stack != nullptr) {
        stack->Entry = entry;
    }
    return api::kOk;
}

Result CmsAvlTableLite1::FindLastInIndex(CmsTransactionCore1*, const SmsPropertyDef1*,
                                         CmsRowWithBuffer* out) {
    avl_link* node = nullptr;
    if (m_tree.search_idx(false, &node) == 0) {
        return api::kNtNotFound;
    }
    SmsIndexEntry1* entry = EntryOfNode(node);
    const Result status = out->NewLength(entry->KeyLength, entry->DataLength, 0, 0);
    if (status != api::kOk) {
        return status;
    }
    PointRowAt(entry, &out->Row);
    return api::kOk;
}

Result CmsAvlTableLite1::EnumerateWithCursor(CmsTransactionCore1* core, const SmsPropertyDef1* def,
                                             CmsTableCursor1* cursor, CmsRow* rowOut) {
    // A fresh cursor starts at its match key; a moved one goes on from the
    // row it stands on (its private copy), so a tree changed in between
    // resumes after that row rather than from the start.
    const bool fresh = (cursor->Flags & 0x8) != 0;
    const CmsKey* key = fresh || cursor->CurrentRow.Key.Data == nullptr ? &cursor->MatchKey
                                                                        : &cursor->CurrentRow.Key;
    const uint32_t exprFlags = (cursor->Flags & 0x10) != 0 ? 0x10000 : 0;
    Result status = PushSearch(core, def, key, exprFlags);
    if (status != api::kOk) {
        return status;
    }
    const bool forward = (cursor->Flags & 0x1) != 0;
    LiteCall call{core, nullptr, cursor};
    // The position words keep the node the cursor stands on and the tree's
    // change counter when it got there.
    avl_link* remembered = nullptr;
    // A fresh cursor passes a null node and stamp 0, so whatever its position words held before is
    // not used.
    uint32_t stamp = 0;
    if (!fresh) {
        std::memcpy(&remembered, &cursor->Position[0], sizeof(remembered));
        stamp = uint32_t(cursor->Position[1]);
    }
    const bool skip = !fresh && (cursor->Flags & 0x4) != 0;
    void* found = m_tree.enumerate(&kLiteFunctions, &call, &AvlTableLite_MatchDispatch, cursor,
                                   forward, skip, &remembered, &stamp, key);
    if (found == nullptr && fresh && remembered == nullptr) {
        // A fresh cursor whose first search yields nothing tries once more
        // stepping past its start.
        found = m_tree.enumerate(&kLiteFunctions, &call, &AvlTableLite_MatchDispatch, cursor,
                                 forward, true, &remembered, &stamp, key);
    }
    // Written back whether or not a row was found. The node pointer is copied bytewise into the
    // first position word, and the stamp goes into the second.
    std::memcpy(&cursor->Position[0], &remembered, sizeof(remembered));
    cursor->Position[1] = stamp;
    // The cursor stops being fresh even when nothing matched, so the next call goes on from the
    // stored position instead of starting at the match key.
    cursor->Flags &= ~0x8u;
    if (found == nullptr) {
        core->PopActiveExpression();
        return api::kNtNoMoreMatches;
    }
    auto* entry = static_cast<SmsIndexEntry1*>(found);
    cursor->LookupStack.Entry = entry;
    // Runs before the pop, so the search expression is still the active one while the cursor takes
    // over the row.
    status = cursor->UpdateCursorFromFoundIndexEntry(core);
    core->PopActiveExpression();
    if (status != api::kOk) {
        return status;
    }
    if (rowOut != nullptr) {
        PointRowAt(entry, rowOut);
    }
    return api::kOk;
}

Result CmsAvlTableLite1::AddToIndex(CmsTransactionCore1* core, const SmsPropertyDef1* def,
                                    const CmsRow* row, uint32_t zeroTail, SmsQuickIndex1* quick,
                                    SmsPreAllocatedRow* preAllocated) {
    avl_link* node;
    // Tells who frees the node on failure. A node made here is released on every failing path; a
    // pre-allocated one is left alone with its Entry still set, so its owner can clean it up.
    bool ownNode = false;
    if (preAllocated != nullptr && preAllocated->Entry != nullptr) {
        node = NodeOfEntry(preAllocated->Entry);
    } else {
        Result status;
        node = NewNode(m_mm, row, zeroTail, &status);
        if (node == nullptr) {
            return status;
        }
        ownNode = true;
    }
    SmsIndexEntry1* entry = EntryOfNode(node);
    // The stored key orders the node (a pre-allocated node may hold a copy).
    const CmsKey key{entry->KeyLength, entry->KeyBytes()};
    Result status = PushSearch(core, def, &key, 0);
    if (status != api::kOk) {
        if (ownNode) {
            m_mm->Free(node);
        }
        return status;
    }
    LiteCall call{core, node, nullptr};
    bool inserted = false;
    void* payload = nullptr;
    // The remembered place is used only if the tree has not changed since the lookup. Without a
    // current position the insert goes straight to the search below.
    if (quick != nullptr && quick->Entry != nullptr && quick->Node != nullptr &&
        IsQuickCurrent(quick)) {
        // Where a failed lookup ended; a place taken since is refused by the
        // tree, and a search settles it.
        payload =
            m_tree.insert(&kLiteFunctions, &call, entry->Length, &inserted,
                          static_cast<avl_link*>(quick->Node), avl_result(QuickResult(quick)));
    }
    // A payload without inserted means the tree met an existing row with this key, so no second
    // search is needed. Both unset means the hinted insert was refused or never tried.
    if (!inserted && payload == nullptr) {
        avl_link* at = nullptr;
        const avl_result result = m_tree.find(&kLiteFunctions, &call, &key, &at);
        payload = m_tree.insert(&kLiteFunctions, &call, entry->Length, &inserted, at, result);
    }
    core->PopActiveExpression();
    if (!inserted) {
        if (ownNode) {
            m_mm->Free(node);
        }
        // A non-null payload is the row already stored under this key, which stays unchanged.
        // kNtRowExists counts as success for RefsSucceeded, so callers that care must test for it
        // explicitly.
        return payload != nullptr ? kNtRowExists : api::kErrNoMemory;
    }
    // Counted before Remember below, so the caller's quick index is stamped with the new value and
    // stays current, while positions remembered earlier go stale.
    ++m_changes;
    if (preAllocated != nullptr && !ownNode) {
        preAllocated->Entry = nullptr;  // the table owns the node now
    }
    Remember(quick, entry, node, kAvlFound);
    return api::kOk;
}

Result CmsAvlTableLite1::DeleteFromIndex(CmsTransactionCore1* core, const SmsPropertyDef1* def,
                                         const CmsKey* key, uint32_t flags) {
    const Result status = PushSearch(core, def, key, 0);
    if (status != api::kOk) {
        return status;
    }
    LiteCall call{core, nullptr, nullptr};
    avl_link* node = nullptr;
    const avl_result result = m_tree.find(&kLiteFunctions, &call, key, &node);
    core->PopActiveExpression();
    if (result != kAvlFound) {
        return api::kNtNotFound;
    }
    m_tree.delete_node_ex(node);
    ++m_changes;
    // With flag 0x1 the node is unlinked but kept, so row pointers into it remain usable. The
    // caller then owes a FreeDeletedRow with such a row.
    if ((flags & 0x1) == 0) {
        m_mm->Free(node);
    }
    return api::kOk;
}

Result CmsAvlTableLite1::UpdateInIndex(CmsTransactionCore1* core, const SmsPropertyDef1* def,
                                       const CmsRow* row) {
    // The replacement node is made before anything changes, so running out
    // of memory never loses the old row.
    Result status;
    avl_link* fresh = NewNode(m_mm, row, 0, &status);
    if (fresh == nullptr) {
        return status;
    }
    status = PushSearch(core, def, &row->Key, 0);
    if (status != api::kOk) {
        m_mm->Free(fresh);
        return status;
    }
    LiteCall call{core, nullptr, nullptr};
    avl_link* node = nullptr;
    const avl_result result = m_tree.find(&kLiteFunctions, &call, &row->Key, &node);
    core->PopActiveExpression();
    if (result != kAvlFound) {
        m_mm->Free(fresh);
        return api::kNtNotFound;
    }
    SmsIndexEntry1* old = EntryOfNode(node);
    // Overwriting in place needs equal data lengths, because the entry was allocated for exactly
    // the old size.
    bool inPlace = old->DataLength == row->ValueLength;
    if (inPlace && old->KeyLength > 0 && old->KeyOffset >= old->DataOffset &&
        old->KeyOffset < old->DataOffset + old->DataLength) {
        // A key stored inside the data stays as it is only when the new data
        // carries the same key bytes there.
        inPlace = std::memcmp(row->Value + (old->KeyOffset - old->DataOffset), old->KeyBytes(),
                              old->KeyLength) == 0;
    }
    // The node keeps its address and order, so the change counter stays as it is and remembered
    // positions remain valid. The spare node is not needed.
    if (inPlace) {
        if (row->ValueLength > 0) {
            std::memmove(old->DataBytes(), row->Value, row->ValueLength);
        }
        m_mm->Free(fresh);
        return api::kOk;
    }
    m_tree.delete_node_ex(node);
    ++m_changes;
    m_mm->Free(node);
    SmsPreAllocatedRow pre{};
    pre.Entry = EntryOfNode(fresh);
    // With a pre-allocated entry, AddToIndex takes the key from that entry and does not read row.
    // This matters because row may have pointed into the node just freed.
    status = AddToIndex(core, def, row, 0, nullptr, &pre);
    // AddToIndex clears Entry once the tree owns the node. If it is still set, the insert failed
    // and the node is still ours to free.
    if (pre.Entry != nullptr) {
        m_mm->Free(fresh);
    }
    return status;
}

// Deletes the node a lookup remembered without searching, so no expression is pushed. A stale
// position deletes nothing, since its node may already be freed; the quick index ends up cleared
// in either case.
void CmsAvlTableLite1::DeleteNodeByReference(CmsTransactionCore1*, SmsQuickIndex1* quick) {
    if (quick == nullptr || quick->Node == nullptr) {
        return;
    }
    if (!IsQuickCurrent(quick)) {
        quick->Clear();
        return;
    }
    auto* node = static_cast<avl_link*>(quick->Node);
    m_tree.delete_node_ex(node);
    ++m_changes;
    m_mm->Free(node);
    quick->Clear();
}

// Second half of DeleteFromIndex with flag 0x1: frees a node that is already out of the tree. The
// change counter was raised at the unlink, so it is not touched here.
void CmsAvlTableLite1::FreeDeletedRow(const CmsRow* row) {
    if (row == nullptr || row->Value == nullptr) {
        return;
    }
    m_mm->Free(NodeOfEntry(EntryOfRow(row)));
}

// Makes the node ahead of the insert, so that AddToIndex with this record allocates nothing for
// the row. Once inserted, the node is freed through the table's own manager, so mm must supply
// memory that manager can free. Null means either a refused row or no memory, and the record is
// then left untouched.
SmsIndexEntry1* CmsAvlTableLite1::PreAllocateForInsert(const CmsRow* row,
                                                       SmsPreAllocatedRow* preAllocated,
                                                       api::IBaseMemoryManager* mm) {
    Result status;
    avl_link* node = NewNode(mm, row, 0, &status);
    if (node == nullptr) {
        return nullptr;
    }
    SmsIndexEntry1* entry = EntryOfNode(node);
    preAllocated->KeyLength = entry->KeyLength;
    preAllocated->Key = entry->KeyBytes();
    preAllocated->ValueLength = entry->DataLength;
    preAllocated->Value = entry->DataBytes();
    preAllocated->Entry = entry;
    return entry;
}

void CmsAvlTableLite1::CleanupPreAllocatedRow(SmsPreAllocatedRow* preAllocated,
                                              api::IBaseMemoryManager* mm) {
    if (preAllocated == nullptr) {
        return;
    }
    // After a successful insert Entry is null, so only the pointers are cleared and the table
    // keeps its node. This also makes a second call harmless.
    if (preAllocated->Entry != nullptr) {
        mm->Free(NodeOfEntry(preAllocated->Entry));
    }
    preAllocated->Key = nullptr;
    preAllocated->Value = nullptr;
    preAllocated->Entry = nullptr;
}

// ---- CmsAvlTable1 --------------------------------------------------------------

CmsAvlTable1::CmsAvlTable1(api::IBaseMemoryManager* mm, const SmsPropertyDef1* propertyDef)
    : CmsTable1(mm, propertyDef, kRefs1TableInMemory), m_lite(mm) {}

CmsAvlTable1::~CmsAvlTable1() = default;

Result CmsAvlTable1::PinDataWithRoot(CmsTrCtx1*, bool, uint8_t**, uint32_t*, SmsLookupStack1*,
                                     bool) {
    return api::kNtNotSupported;
}

// The answer is a status, not a flag: kOk means empty and kNtNotEmpty means at least one row.
Result CmsAvlTable1::IsEmpty(CmsTrCtx1*) {
    return m_lite.IsEmpty() ? api::kOk : api::kNtNotEmpty;
}

bool CmsAvlTable1::IsDescendantOf(const CmsTable1* table) const {
    return table == this;
}

// The constructor has already set up the empty tree and there is no root page to create or open,
// so all arguments are ignored.
Result CmsAvlTable1::CreateIndex(CmsTrCtx1*, CmsAllocator*, const SmsBigIdentifier1*, bool, uint8_t,
                                 const SmsIndexEntry1*, bool) {
    return api::kOk;
}

Result CmsAvlTable1::FindInIndex(CmsTrCtx1* ctx, const CmsKey* key, CmsRowWithBuffer* out,
                                 uint32_t flags, SmsQuickIndex1* quick) {
    // Without meta keys the row is handed out directly and points into the tree's node, so it
    // lasts only until that node is freed or rewritten.
    if (!HasMetaKeys()) {
        return m_lite.PinInIndex(ctx, m_propertyDef, key, flags, &out->Row, nullptr, quick);
    }
    // A meta row may be in several chunks: join them into the buffer.
    SmsLookupStack1 stack{};
    CmsRow found;
    const Result status = m_lite.PinInIndex(ctx, m_propertyDef, key, flags, &found, &stack, quick);
    if (status != api::kOk) {
        return status;
    }
    return OutputRow(ctx, stack.Entry, out);
}

Result CmsAvlTable1::FindLastInIndex(CmsTrCtx1* ctx, CmsRowWithBuffer* out) {
    return m_lite.FindLastInIndex(ctx, m_propertyDef, out);
}

Result CmsAvlTable1::PinInIndex(CmsTrCtx1* ctx, const CmsKey* key, uint32_t flags, CmsRow* row,
                                SmsLookupStack1* stack, SmsQuickIndex1* quick) {
    return m_lite.PinInIndex(ctx, m_propertyDef, key, flags, row, stack, quick);
}

Result CmsAvlTable1::PinNextInIndex(CmsTrCtx1* ctx, const CmsKey* key, uint32_t flags, uint32_t,
                                    CmsRow* row, SmsLookupStack1* stack, SmsQuickIndex1* quick) {
    if (quick != nullptr && key != nullptr && !m_lite.IsQuickCurrent(quick)) {
        // The tree changed since: find the place of the key again.
        CmsRow ignored;
        // The status is dropped because a miss is good enough: with rows 10, 20 and 30, if 20 was
        // deleted, searching for it ends beside 10 or 30 with the side noted, and a forward step
        // then gives 30. If the search cannot run at all, the quick index stays stale and the step
        // answers kNtNotFound.
        m_lite.PinInIndex(ctx, m_propertyDef, key, 0, &ignored, nullptr, quick);
    }
    return m_lite.PinNextInIndex(ctx, m_propertyDef, flags, row, stack, quick);
}

// Lookups here only hand out pointers and take no page pins, so there is nothing to release or
// cancel.
Result CmsAvlTable1::UnpinInIndex(CmsTrCtx1*, SmsLookupStack1*, Result) {
    return api::kOk;
}

Result CmsAvlTable1::EnumerateWithCursor(CmsTrCtx1* ctx, CmsTableCursor1* cursor, uint8_t) {
    // No output row is passed; the caller gets the row through the cursor itself.
    return m_lite.EnumerateWithCursor(ctx, m_propertyDef, cursor, nullptr);
}

void CmsAvlTable1::EnumerateWithCursorClean(CmsTransactionCore1*, CmsTableCursor1*) {}

void CmsAvlTable1::InitializeLookupStack(SmsLookupStack1* stack) {
    if (stack != nullptr) {
        stack->Clear();
    }
}

// The unnamed argument is the split percentage used by the B+ table; a tree with one row per node
// has no pages to split.
Result CmsAvlTable1::AddToIndex(CmsTrCtx1* ctx, const CmsRow* row, uint32_t, uint32_t zeroTail,
                                SmsQuickIndex1* quick, SmsPreAllocatedRow* preAllocated) {
    return m_lite.AddToIndex(ctx, m_propertyDef, row, zeroTail, quick, preAllocated);
}

Result CmsAvlTable1::DeleteFromIndex(CmsTrCtx1* ctx, const CmsKey* key, uint32_t flags) {
    return m_lite.DeleteFromIndex(ctx, m_propertyDef, key, flags);
}

Result CmsAvlTable1::UpdateInIndex(CmsTrCtx1* ctx, const CmsRow* row) {
    return m_lite.UpdateInIndex(ctx, m_propertyDef, row);
}

}  // namespace VOZD
