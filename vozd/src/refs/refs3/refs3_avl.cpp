// The in-memory tables: an AVL tree of nodes, each the tree's link followed
// by the row's index entry. Keys are ordered by the active expression of the
// transaction core, so every search pushes one first and pops it after.
#include <cstring>

#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_table_internal.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

using namespace table_detail;

namespace {

// What the tree's callbacks get as their context: the core whose active
// expression orders the keys, and the node an insert links.
struct LiteCall {
    // Read by the compare and match callbacks to reach the active expression, so it must be the
    // core on which the expression was pushed.
    CmsTransactionCore* Core;
    // Null for searches and enumerations, which link nothing; Insert sets it to the node it wants
    // placed.
    avl_link* Node;
};

// The tree gets no routine for freeing: unlinking and releasing memory are separate steps here,
// and the callers of delete_node_ex decide what becomes of the node.
const avl_func kLiteFunctions = {&Refs3AvlTableLite_CompareDispatch,
                                 &Refs3AvlTableLite_AllocateDispatch};

// Looks the key up with the search expression the comparisons read
// pushed around the walk: the node found, or where the key would go.
Result FindWithExpression(avl_tree& tree, CmsTransactionCore* core, const SmsPropertyDef* def,
                          const CmsKey* key, avl_link** at, avl_result* found) {
    // When the push fails, the function returns without a pop. The pop below therefore pairs with
    // exactly one successful push.
    const Result status = PushExpression(core, nullptr, key, def, 0);
    if (status != api::kOk) {
        return status;
    }
    LiteCall call{core, nullptr};
    *at = nullptr;
    *found = tree.find(&kLiteFunctions, &call, key, at);
    // Popped whatever the search found: a miss is told through `found`, not through the returned
    // status.
    PopExpression(core);
    return api::kOk;
}

// A null row means that the caller wants only the position or the status.
void PointRowAt(SmsIndexEntry* entry, CmsRow* row) {
    if (row != nullptr) {
        *row = entry->AsRow();
    }
}

void RecordEntry(SmsLookupStack* stack, SmsIndexEntry* entry) {
    if (stack != nullptr) {
        stack->Entry = entry;
    }
}

// The quick index remembers the tree's change counter so that a node
// deleted since is never followed.
void Remember(SmsQuickIndex* quick, SmsIndexEntry* entry, avl_link* node, uint32_t state,
              uint32_t changes) {
    // Callers that need no position pass null. On a miss `entry` is null while `node` may still
    // name the neighbour where the search stopped, and `state` tells on which side of it the key
    // belongs.
    if (quick != nullptr) {
        quick->Entry = entry;
        quick->Node = node;
        quick->MatchState = state;
        // The field carries the tree's stamp here; PinNextInIndex and DeleteNodeByReference
        // compare it with the current one before they touch Node.
        quick->PageGeneration = changes;
        quick->PinIdentity = 0;
        quick->SlotIndex = 0;
    }
}

// Builds an unlinked node in a single allocation, the link first and the entry right behind it, so
// one Free of the link releases both. The caller owns the result until Insert succeeds. On null,
// `status` holds the reason.
avl_link* NewNode(api::IBaseMemoryManager* mm, const CmsRow* row, uint32_t zeroTail,
                  Result* status) {
    const uint32_t size = SmsIndexEntry::SizeFor(row, false);
    // Size 0 means that no entry can be built from this row, which is reported as a bad parameter
    // rather than as a memory shortage.
    if (size == 0) {
        *status = api::kNtInvalidParameter;
        return nullptr;
    }
    auto* node = static_cast<avl_link*>(mm->Malloc(sizeof(avl_link) + size, 0));
    if (node == nullptr) {
        *status = api::kErrNoMemory;
        return nullptr;
    }
    // Only the link is cleared; Malloc was not asked for zeroed memory, and the entry part is left
    // to MmsInitializeIndexEntry.
    std::memset(node, 0, sizeof(avl_link));
    SmsIndexEntry* entry = CmsAvlTableLite::EntryOfNode(node);
    entry->MmsInitializeIndexEntry(row, zeroTail, false, mm);
    entry->Flags |= kRefs3EntryNodeOwned;
    *status = api::kOk;
    return node;
}

}  // namespace

// The search key argument is ignored because the active expression already carries it. Calling the
// tree without a pushed expression would thus order by the wrong key or by none.
int Refs3AvlTableLite_CompareDispatch(const void*, const void* entry, void* context) {
    auto* call = static_cast<LiteCall*>(context);
    const SmsExpression* e = ActiveExpressionOf(call->Core);
    const auto* row = static_cast<const SmsIndexEntry*>(entry);
    // A temporary key over the entry's own bytes; nothing is copied for a comparison.
    const CmsKey key{row->KeyLen(), row->KeyBytes()};
    return CompareWithExpression(call->Core, e, key);
}

// Hands the tree the node that was allocated beforehand and ignores the requested size. Linking
// therefore needs no memory of its own, and the entry is already filled in when it becomes
// reachable.
void* Refs3AvlTableLite_AllocateDispatch(uint64_t, void* context) {
    return static_cast<LiteCall*>(context)->Node;
}

// Unlike the compare callback, this one gets the cursor as well, since the cursor decides whether
// the entry's key belongs to the enumeration.
uint32_t Refs3AvlTableLite_MatchDispatch(void* entry, void* cursor, void* context) {
    auto* call = static_cast<LiteCall*>(context);
    const auto* row = static_cast<const SmsIndexEntry*>(entry);
    const CmsKey key{row->KeyLen(), row->KeyBytes()};
    return MatchCursor(static_cast<CmsTableCursor*>(cursor), call->Core, &key);
}

// ---- CmsAvlTableLite -------------------------------------------------------------

CmsAvlTableLite::CmsAvlTableLite(api::IBaseMemoryManager* mm) : m_mm(mm) {
    m_tree.init();
}

void CmsAvlTableLite::DeleteAll() {
    avl_link* node = nullptr;
    // Fetches the first node afresh on each pass, so no pointer to a neighbour has to survive the
    // unlinking and the Free.
    while (m_tree.search_idx(true, &node) != 0) {
        m_tree.delete_node_ex(node);
        m_mm->Free(node);
    }
}

// Finds a row by key, or the first row when either bit of 0x6 is set. A miss still fills the quick
// index, so that PinNextInIndex can continue from the place where the key would be.
Result CmsAvlTableLite::PinInIndex(CmsTransactionCore* core, const SmsPropertyDef* def,
                                   const CmsKey* key, uint32_t flags, CmsRow* row,
                                   SmsLookupStack* stack, SmsQuickIndex* quick) {
    // The first row needs no comparison, so the key may be null and no expression is pushed on
    // this path.
    if ((flags & 0x6) != 0) {
        avl_link* first = nullptr;
        if (m_tree.search_idx(true, &first) == 0) {
            // With no node to stand on, a following PinNextInIndex answers kNtNotFound.
            Remember(quick, nullptr, nullptr, kAvlEmpty, m_tree.stamp);
            return api::kNtNotFound;
        }
        SmsIndexEntry* entry = EntryOfNode(first);
        Remember(quick, entry, first, kAvlFound, m_tree.stamp);
        PointRowAt(entry, row);
        RecordEntry(stack, entry);
        return api::kOk;
    }
    if (key == nullptr) {
        return api::kNtInvalidParameter;
    }
    avl_link* at = nullptr;
    avl_result found = kAvlEmpty;
    const Result status = FindWithExpression(m_tree, core, def, key, &at, &found);
    if (status != api::kOk) {
        return status;
    }
    if (found != kAvlFound) {
        // `at` is the node where the search ended and `found` the side on which the key would go;
        // both are needed to step correctly from a key that has no row.
        Remember(quick, nullptr, at, found, m_tree.stamp);
        return api::kNtNotFound;
    }
    SmsIndexEntry* entry = EntryOfNode(at);
    Remember(quick, entry, at, kAvlFound, m_tree.stamp);
    PointRowAt(entry, row);
    RecordEntry(stack, entry);
    return api::kOk;
}

// Steps from the position in the quick index, without a key or an expression. Any insert or delete
// that moves the tree's stamp ends the walk, and the caller must look up again.
Result CmsAvlTableLite::PinNextInIndex(uint32_t flags, CmsRow* row, SmsLookupStack* stack,
                                       SmsQuickIndex* quick) {
    if (quick == nullptr) {
        return api::kNtInvalidParameter;
    }
    auto* node = static_cast<avl_link*>(quick->Node);
    if (node != nullptr && quick->PageGeneration != m_tree.stamp) {
        // The node may be gone: a stale position is not followed.
        quick->Node = nullptr;
        // Node is cleared before this return, so a repeated call with the same quick index gets
        // kNtNotFound instead.
        return api::kNtInvalidParameter;
    }
    avl_link* next = nullptr;
    if (node != nullptr) {
        // After a miss the neighbour itself may be the next row. With keys 10 and 20, a search for
        // 15 that stopped at 20 has state kAvlBefore: a forward step returns 20, a backward step
        // its predecessor 10. After a hit, both directions leave the node.
        const uint32_t state = quick->MatchState;
        if ((flags & kRefs3EnumForward) != 0) {
            next = state == kAvlBefore ? node : avl_tree::RealSuccessor(node);
        } else {
            next = state == kAvlAfter ? node : avl_tree::RealPredecessor(node);
        }
    }
    // Reached at either end of the tree and for an empty position. Clearing the position makes
    // further steps end here too.
    if (next == nullptr) {
        quick->Node = nullptr;
        quick->Entry = nullptr;
        return api::kNtNotFound;
    }
    SmsIndexEntry* entry = EntryOfNode(next);
    // The state becomes kAvlFound, so the next step moves off this node instead of returning it
    // again.
    Remember(quick, entry, next, kAvlFound, m_tree.stamp);
    PointRowAt(entry, row);
    RecordEntry(stack, entry);
    return api::kOk;
}

// Takes the last node in tree order; no keys are compared, so neither the core nor an expression
// is needed.
Result CmsAvlTableLite::FindLastInIndex(CmsRowWithBuffer* out) {
    avl_link* last = nullptr;
    if (m_tree.search_idx(false, &last) == 0) {
        return api::kNtNotFound;
    }
    SmsIndexEntry* entry = EntryOfNode(last);
    const Result status = out->NewLength(entry->KeyLen(), entry->DataLen(), 0, 0);
    if (status != api::kOk) {
        return status;
    }
    out->Row = entry->AsRow();
    return api::kOk;
}

// Advances the cursor by one matching row. Position and flags live in the cursor, so a caller
// repeats the call until kNtNoMoreMatches.
Result CmsAvlTableLite::EnumerateWithCursor(CmsTransactionCore* core, const SmsPropertyDef* def,
                                            CmsTableCursor* cursor, CmsRow* rowOut) {
    const uint32_t flags = CursorFlagsOf(cursor);
    const CmsKey key = CursorKeyOf(cursor);
    // The match option bits are moved up by 12 for the expression flags: an option at bit n
    // arrives at bit n + 12.
    Result status =
        PushExpression(core, nullptr, &key, def, (flags & kRefs3EnumMatchOptions) << 12);
    if (status != api::kOk) {
        return status;
    }
    LiteCall call{core, nullptr};
    const bool forward = (flags & kRefs3EnumForward) != 0;
    // The saved node is followed only while the change counter is the one
    // it was saved with; else the walk searches again by key.
    auto* saved = static_cast<avl_link*>(cursor->SavedNode);
    uint32_t stamp = cursor->SavedChangeCounter;
    void* found = m_tree.enumerate(&kLiteFunctions, &call, &Refs3AvlTableLite_MatchDispatch, cursor,
                                   forward, (flags & kRefs3EnumStep) != 0, &saved, &stamp, &key);
    // A cursor not yet positioned gets a second try, this time with stepping forced on, before the
    // enumeration is declared finished.
    if (found == nullptr && (flags & kRefs3EnumNotPositioned) != 0) {
        found = m_tree.enumerate(&kLiteFunctions, &call, &Refs3AvlTableLite_MatchDispatch, cursor,
                                 forward, true, &saved, &stamp, &key);
    }
    // The position is stored on a miss as well, together with its counter; one without the other
    // would defeat the staleness check.
    cursor->SavedNode = saved;
    cursor->SavedChangeCounter = stamp;
    // The flags are read from the cursor again rather than taken from the copy made at the start,
    // so changes made to them during the walk are kept.
    SetCursorFlags(cursor, CursorFlagsOf(cursor) & ~kRefs3EnumNotPositioned);
    if (found == nullptr) {
        PopExpression(core);
        return api::kNtNoMoreMatches;
    }
    auto* entry = static_cast<SmsIndexEntry*>(found);
    // UpdateCursorFromEntry is not given the entry, so it is recorded in the cursor's stack first.
    RecordEntry(CursorStackOf(cursor), entry);
    // The expression stays active during the update and is popped before the status is looked at,
    // which covers both outcomes with one pop.
    status = UpdateCursorFromEntry(cursor, core);
    PopExpression(core);
    if (status != api::kOk) {
        return status;
    }
    PointRowAt(entry, rowOut);
    return api::kOk;
}

// Links a finished node under the key stored in its own entry. On success the tree owns the node;
// on any other status it still belongs to the caller, who must free or reuse it.
Result CmsAvlTableLite::Insert(CmsTransactionCore* core, const SmsPropertyDef* def, avl_link* node,
                               SmsQuickIndex* quick) {
    SmsIndexEntry* entry = EntryOfNode(node);
    const CmsKey key{entry->KeyLen(), entry->KeyBytes()};
    Result status = PushExpression(core, nullptr, &key, def, 0);
    if (status != api::kOk) {
        return status;
    }
    // The node travels in the context, from where the allocate callback gives it to the tree.
    LiteCall call{core, node};
    avl_link* at = nullptr;
    const avl_result found = m_tree.find(&kLiteFunctions, &call, &key, &at);
    // Keys are unique: an equal key leaves both the tree and the new node as they were.
    if (found == kAvlFound) {
        PopExpression(core);
        return kNtRowExists;
    }
    bool inserted = false;
    // Reuses the place found above, so nothing may change the tree between the find and this call.
    void* payload = m_tree.insert(&kLiteFunctions, &call, entry->Length, &inserted, at, found);
    PopExpression(core);
    if (payload == nullptr || !inserted) {
        return api::kNtInvalidParameter;
    }
    // The stamp is read after the insert, so a change of the counter by the insert itself does not
    // make this position stale.
    Remember(quick, entry, node, kAvlFound, m_tree.stamp);
    return api::kOk;
}

// Adds a row from a node built ahead, in which case `row` and `zeroTail` are not looked at, or
// from a node allocated here.
Result CmsAvlTableLite::AddToIndex(CmsTransactionCore* core, const SmsPropertyDef* def,
                                   const CmsRow* row, uint32_t zeroTail, SmsQuickIndex* quick,
                                   SmsPreAllocatedRow* preAllocated) {
    if (preAllocated != nullptr && preAllocated->Entry != nullptr) {
        // The node was built ahead: nothing to allocate, and on a collision
        // it stays the caller's.
        return Insert(core, def, NodeOfEntry(PreAllocatedEntry(preAllocated)), quick);
    }
    if (row == nullptr) {
        return api::kNtInvalidParameter;
    }
    Result status = api::kOk;
    avl_link* node = NewNode(m_mm, row, zeroTail, &status);
    if (node == nullptr) {
        return status;
    }
    status = Insert(core, def, node, quick);
    // This node was made here and no caller knows of it, so a failed insert, a duplicate key
    // included, must free it.
    if (status != api::kOk) {
        m_mm->Free(node);
    }
    return status;
}

// Exact lookup for the delete and update paths: a neighbour found on a miss is not handed out, and
// `node` stays null on every failure.
Result CmsAvlTableLite::FindNode(CmsTransactionCore* core, const SmsPropertyDef* def,
                                 const CmsKey* key, avl_link** node) {
    *node = nullptr;
    if (key == nullptr) {
        return api::kNtInvalidParameter;
    }
    avl_link* at = nullptr;
    avl_result found = kAvlEmpty;
    const Result status = FindWithExpression(m_tree, core, def, key, &at, &found);
    if (status != api::kOk) {
        return status;
    }
    if (found != kAvlFound) {
        return api::kNtNotFound;
    }
    *node = at;
    return api::kOk;
}

Result CmsAvlTableLite::DeleteFromIndex(CmsTransactionCore* core, const SmsPropertyDef* def,
                                        const CmsKey* key, uint32_t flags) {
    avl_link* node = nullptr;
    const Result status = FindNode(core, def, key, &node);
    if (status != api::kOk) {
        return status;
    }
    m_tree.delete_node_ex(node);
    // With bit 0x1 the node is only unlinked and its memory stays valid for whoever still reads
    // the row. It then has to be released separately, as FreeDeletedRow does from the row's
    // pointers.
    if ((flags & 0x1) == 0) {
        m_mm->Free(node);
    }
    return api::kOk;
}

// Replaces the value of an existing row; a missing key gives kNtNotFound and adds nothing.
Result CmsAvlTableLite::UpdateInIndex(CmsTransactionCore* core, const SmsPropertyDef* def,
                                      const CmsRow* row) {
    if (row == nullptr) {
        return api::kNtInvalidParameter;
    }
    avl_link* old = nullptr;
    Result status = FindNode(core, def, &row->Key, &old);
    if (status != api::kOk) {
        return status;
    }
    SmsIndexEntry* entry = EntryOfNode(old);
    // Equal lengths are overwritten in place: the node keeps its address and the stamp is
    // untouched, so saved positions stay usable.
    if (entry->DataLen() == row->ValueLength) {
        // A row without a value may carry a null pointer, so the copy is skipped. It is a memmove
        // because the new value may overlap the stored one.
        if (row->ValueLength > 0) {
            std::memmove(entry->DataBytes(), row->Value, row->ValueLength);
        }
        return api::kOk;
    }
    // The new node first: the row (which may point into the old node) is
    // copied before anything is unlinked, and a shortage changes nothing.
    avl_link* fresh = NewNode(m_mm, row, 0, &status);
    if (fresh == nullptr) {
        return status;
    }
    // The old node must leave first, since Insert would refuse the fresh one with kNtRowExists
    // while the key is still present.
    m_tree.delete_node_ex(old);
    status = Insert(core, def, fresh, nullptr);
    if (status != api::kOk) {
        // Put the old row back where it was; its key is free again.
        m_mm->Free(fresh);
        if (Insert(core, def, old, nullptr) == api::kOk) {
            return status;
        }
        // At this point the old node is linked nowhere, so it is freed here.
        m_mm->Free(old);
        return status;
    }
    m_mm->Free(old);
    return api::kOk;
}

// Deletes the remembered node without a search. A null, empty or outdated position is ignored
// silently, and the caller gets no status.
void CmsAvlTableLite::DeleteNodeByReference(SmsQuickIndex* quick) {
    if (quick == nullptr || quick->Node == nullptr || quick->PageGeneration != m_tree.stamp) {
        return;
    }
    auto* node = static_cast<avl_link*>(quick->Node);
    m_tree.delete_node_ex(node);
    m_mm->Free(node);
    // Clearing the position makes a second call with the same quick index do nothing.
    quick->Node = nullptr;
    quick->Entry = nullptr;
}

// Works back from the value to its node. The key lies between the fixed part and the value, padded
// to 8 bytes: with a key of 13 bytes the entry begins kFixedSize + 16 before `data`. The link lies
// in front of that.
void CmsAvlTableLite::FreeDeletedRow(const void* data, uint32_t keyLength, uint32_t) {
    if (data == nullptr) {
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    const auto* entry = reinterpret_cast<const SmsIndexEntry*>(bytes - SmsIndexEntry::kFixedSize -
                                                               RefsAlign8(uint64_t{keyLength}));
    m_mm->Free(avl_link::of(const_cast<SmsIndexEntry*>(entry)));
}

void CmsAvlTableLite::FreeDeletedRow(const CmsRow* row) {
    if (row == nullptr || row->Value == nullptr) {
        return;
    }
    // The addresses are compared as integers, since key and value may lie in unrelated buffers and
    // ordering such pointers has no defined result.
    const auto k = reinterpret_cast<uintptr_t>(row->Key.Data);
    const auto d = reinterpret_cast<uintptr_t>(row->Value);
    // True when the key is a part of the value. A value at 1000 of 64 bytes with a key at 1008 of
    // 16 bytes qualifies, as 1024 does not pass 1064. Such an entry has no separate key, so its
    // value starts right after the fixed part.
    const bool inside = row->Key.Length > 0 && row->ValueLength > 0 && k >= d &&
                        k + row->Key.Length <= d + row->ValueLength;
    if (inside) {
        m_mm->Free(avl_link::of(const_cast<uint8_t*>(row->Value) - SmsIndexEntry::kFixedSize));
        return;
    }
    FreeDeletedRow(row->Value, row->Key.Length);
}

// Does the allocation ahead of the insert. The key and value pointers given back lie inside the
// new node. A node that AddToIndex links is later freed through the table's own memory manager, so
// `mm` must be compatible with it.
SmsIndexEntry* CmsAvlTableLite::PreAllocateForInsert(const CmsRow* row,
                                                     SmsPreAllocatedRow* preAllocated,
                                                     api::IBaseMemoryManager* mm) {
    Result status = api::kOk;
    avl_link* node = NewNode(mm, row, 0, &status);
    if (node == nullptr) {
        return nullptr;
    }
    SmsIndexEntry* entry = EntryOfNode(node);
    preAllocated->KeyLength = entry->KeyLen();
    preAllocated->Key = entry->KeyBytes();
    preAllocated->ValueLength = entry->DataLen();
    preAllocated->Value = entry->DataBytes();
    // A non-null Entry is what makes AddToIndex take this node instead of allocating one.
    preAllocated->Entry = reinterpret_cast<SmsIndexEntry1*>(entry);
    return entry;
}

// For nodes the tree did not take. AddToIndex leaves Entry set after a success, so the caller must
// not pass such a record here unchanged, or a linked node would be freed.
void CmsAvlTableLite::CleanupPreAllocatedRow(SmsPreAllocatedRow* preAllocated,
                                             api::IBaseMemoryManager* mm) {
    if (preAllocated == nullptr) {
        return;
    }
    if (preAllocated->Entry != nullptr) {
        mm->Free(NodeOfEntry(PreAllocatedEntry(preAllocated)));
    }
    *preAllocated = SmsPreAllocatedRow{};
}

// ---- CmsAvlTable -----------------------------------------------------------------

CmsAvlTable::CmsAvlTable(api::IBaseMemoryManager* mm, const SmsPropertyDef* propertyDef,
                         uint32_t tableFlags)
    : CmsTable(mm, propertyDef, tableFlags | kRefs3TableInMemory), m_lite(mm) {}

// The rows go with the table: nothing else holds them.
CmsAvlTable::~CmsAvlTable() {
    m_lite.DeleteAll();
}

Result CmsAvlTable::UninitializeCaching(CmsBPlusTable*) {
    return api::kOk;
}

Result CmsAvlTable::UpdateDataWithRoot(CmsTrCtx*, const void*, uint32_t, uint32_t) {
    return api::kNtNotSupported;
}

Result CmsAvlTable::PinDataWithRoot(CmsTrCtx*, bool, void**, uint32_t*, SmsLookupStack*, bool) {
    return api::kNtNotSupported;
}

// The answer is in the status: kOk for an empty table, kNtNotEmpty otherwise.
Result CmsAvlTable::IsEmpty(CmsTrCtx*) {
    return m_lite.IsEmpty() ? api::kOk : api::kNtNotEmpty;
}

// Tables of this kind have no parent here, so only the table itself qualifies.
bool CmsAvlTable::IsDescendantOf(const CmsTable* table) const {
    return table == this;
}

CmsCompositeBase* CmsAvlTable::GetComposite() {
    return nullptr;
}

Result CmsAvlTable::EnterTree(CmsTrCtx*) {
    return api::kOk;
}

Result CmsAvlTable::UpdateTree(CmsTrCtx*, SmsCheckpointContext*, uint32_t, uint64_t*, bool*) {
    return api::kErrNotSupported;
}

Result CmsAvlTable::UpdateTreeForDurabilityOnly(CmsTrCtx*, uint32_t, bool*) {
    return api::kErrNotSupported;
}

// Nothing to build: the tree is ready once the constructor has run.
Result CmsAvlTable::CreateIndex(CmsTrCtx*, CmsAllocatorBase*, const SmsBigIdentifier*, bool,
                                uint8_t, SmsIndexEntry*, bool, const CmsData*) {
    return api::kOk;
}

Result CmsAvlTable::FindInIndex(CmsTrCtx* ctx, const CmsKey* key, CmsRowWithBuffer* out,
                                uint32_t flags, SmsQuickIndex* quick) {
    // The result goes straight into out->Row; no lookup stack is kept.
    return m_lite.PinInIndex(CoreOf(ctx), m_propertyDef, key, flags, &out->Row, nullptr, quick);
}

Result CmsAvlTable::FindLastInIndex(CmsTrCtx*, CmsRowWithBuffer* out) {
    return m_lite.FindLastInIndex(out);
}

Result CmsAvlTable::PinInIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags, CmsRow* row,
                               SmsLookupStack* stack, SmsQuickIndex* quick) {
    return m_lite.PinInIndex(CoreOf(ctx), m_propertyDef, key, flags, row, stack, quick);
}

Result CmsAvlTable::PinNextInIndex(CmsTrCtx*, const CmsKey*, uint32_t flags, uint32_t, CmsRow* row,
                                   SmsLookupStack* stack, SmsQuickIndex* quick) {
    // The quick index alone gives the position; the key is ignored.
    return m_lite.PinNextInIndex(flags, row, stack, quick);
}

Result CmsAvlTable::EnumerateWithCursor(CmsTrCtx* ctx, CmsTableCursor* cursor, int8_t) {
    // No separate row is asked for; the caller takes the result from the cursor.
    return m_lite.EnumerateWithCursor(CoreOf(ctx), m_propertyDef, cursor, nullptr);
}

void CmsAvlTable::EnumerateWithCursorClean(CmsTransactionCore*, CmsTableCursor*) {}

Result CmsAvlTable::AddToIndex(CmsTrCtx* ctx, const CmsRow* row, uint32_t, uint32_t zeroTail,
                               SmsQuickIndex* quick, SmsPreAllocatedRow* preAllocated, uint64_t*,
                               uint32_t) {
    return m_lite.AddToIndex(CoreOf(ctx), m_propertyDef, row, zeroTail, quick, preAllocated);
}

Result CmsAvlTable::DeleteFromIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags) {
    return m_lite.DeleteFromIndex(CoreOf(ctx), m_propertyDef, key, flags);
}

Result CmsAvlTable::UpdateInIndex(CmsTrCtx* ctx, const CmsRow* row) {
    return m_lite.UpdateInIndex(CoreOf(ctx), m_propertyDef, row);
}

}  // namespace VOZD
