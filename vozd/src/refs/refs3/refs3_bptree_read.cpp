// Lookups of the B+ table: the binary search of a bucket, the descent from
// the root, the page and entry checks, find and pin, and cursor steps in both
// directions. Every bucket is checked (CheckBucket) before any of its
// offsets is followed, whatever its checksum said.
#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_bptree_internal.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_pincache.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// A missing composite or a composite without a volume gives a null log, which the error paths here
// pass on to REFS_ERROR as it stands.
api::IBaseLog* LogOf(CmsCompositeBase* composite) {
    CFileSystemRefs* volume = composite != nullptr ? composite->GetVolume() : nullptr;
    return volume != nullptr ? volume->GetLog() : nullptr;
}

// The table's root page pinned through the view into the stack (for a
// write, prepared: copied when its generation moved on), and the table's
// root looked up in the page's root bucket.
struct PinnedRoot {
    SmsIndexRoot* root = nullptr;  // null when the bucket holds none
    uint8_t* end = nullptr;        // the root bucket's end
    // A write's previous page and its first root, when the root was copied.
    SmsIndexRoot* previous = nullptr;
    SmsPage* previousPage = nullptr;
};

// On failure the stack is left as it was and holds no pin from here. On success it owns the root
// page, and for a copied root the previous page too, even when no root with rootId was found. A
// caller that sees a null out->root must therefore still call UnpinStack.
Result PinRootPage(CmsCompositeBase* composite, CmsTrCtx* ctx, SmsView* view, bool write,
                   uint32_t pinFlags, uint16_t rootId, SmsLookupStack* stack, PinnedRoot* out) {
    SmsIndexRoot* first = nullptr;
    SmsPage* page = nullptr;
    const Result st = write ? composite->PrepareWriteRoot(ctx, view, &first, &out->previous,
                                                          pinFlags, &page, &out->previousPage)
                            : composite->PinRoot(ctx, view, &first, pinFlags, &page);
    if (st != api::kOk) {
        return st;
    }
    stack->Page = page;
    stack->OldPage = out->previousPage;
    // The pin hands back the first root of the page's bucket, not this table's. The bucket's end
    // is needed as the limit for walking from that first root to the one that carries rootId.
    out->end = composite->EndOfRootBucket(page, first->Base());
    out->root = FindIndexRootInBucket(first->Base(), out->end, rootId);
    return api::kOk;
}

CmsKey KeyOf(const SmsIndexEntry* entry) {
    return CmsKey{entry->KeyLen(), entry->KeyBytes()};
}

// The search of a checked bucket, with the comparison given: cmp(entry)
// orders the search key against the entry's key (-1, 0, 1).
template <class Compare>
bool SearchBucket(SmsIndexHeader* header, Compare&& cmp, uint32_t* slotOut) {
    // Finds the entry that equals the key, or the slot of the first entry above it, which is where
    // the key would be inserted. With keys 10, 20, 30, 40 a search for 25 looks at slot 1, then
    // slot 2, and stops there with false. A search for 50 goes through slots 1, 2 and 3 and ends
    // with slot 4, one past the last.
    uint32_t count = header->KeyCount;
    if (count == 0) {
        *slotOut = 0;
        return false;
    }
    uint32_t low = 0;
    uint32_t high = count - 1;
    uint32_t mid = high / 2;
    for (;;) {
        SmsIndexEntry* entry = header->EntryAt(mid);
        // An end entry is never handed to cmp. Because mid rounds down, an end entry in the last
        // slot is reached only when low equals high, so the search has already placed the key
        // above the entries before it and this slot is the answer.
        if (entry->IsEnd()) {
            *slotOut = mid;
            return false;
        }
        int32_t order = cmp(entry);
        if (order == 0) {
            *slotOut = mid;
            return true;
        }
        // The entry at mid is above the key but may still be the first such entry, so high moves
        // to mid and not to mid - 1. Once low equals mid nothing smaller is left to try. For key 5
        // among 10, 20, 30, 40 high drops to 1, mid to 0, and the result is slot 0.
        if (order < 0) {
            if (low == mid) {
                *slotOut = mid;
                return false;
            }
            high = mid;
        } else {
            // Here mid is the last candidate and the key lies above it, so the slot after it is
            // the answer. When high is still the bucket's last slot that equals KeyCount, which
            // PositionAt turns into a null Entry.
            if (mid + 1 > high) {
                *slotOut = high + 1;
                return false;
            }
            low = mid + 1;
        }
        mid = (low + high) / 2;
    }
}

// The stack's entry at its slot, or none past the last.
void PositionAt(SmsLookupStack* stack, uint32_t slot) {
    // SlotIndex keeps its value even when it equals KeyCount, so the insertion point survives
    // while Entry is null. An empty bucket gives slot 0 and a null Entry, so users of Entry must
    // test it or know that the bucket has entries.
    stack->SlotIndex = slot;
    stack->Entry = slot < stack->Header->KeyCount ? stack->Header->EntryAt(slot) : nullptr;
}

// The child named by a director entry (checked by CheckBucket: a tuple and
// a blob inside the entry's data).
LcnWithChecksum* ChildOf(SmsIndexEntry* entry) {
    return reinterpret_cast<LcnWithChecksum*>(entry->DataBytes());
}

// Pushes the expression for a descent and pops it on every way out.
class ExpressionScope {
public:
    // The bucket search takes its key and rule from the context's active expression, not from a
    // parameter, so a scope must be alive around each keyed search. A push that returns null
    // leaves ok() false, and the destructor then pops nothing.
    ExpressionScope(CmsTrCtx* ctx, CmsTable* table, const CmsKey* key, uint32_t flags)
        : m_ctx(ctx) {
        m_expression = ctx->PushActiveExpression(table, key, table->PropertyDef(), flags);
    }
    ~ExpressionScope() {
        if (m_expression != nullptr) {
            m_ctx->PopActiveExpression();
        }
    }
    // The pop names no expression, so a copied scope would pop a second time and take away an
    // expression that belongs to an outer search.
    ExpressionScope(const ExpressionScope&) = delete;
    ExpressionScope& operator=(const ExpressionScope&) = delete;
    bool ok() const { return m_expression != nullptr; }
    SmsExpression* get() const { return m_expression; }

private:
    CmsTrCtx* m_ctx;
    SmsExpression* m_expression;
};

}  // namespace

// ---- search of one bucket ----

bool BinarySearchIndex(CmsTransactionCore* core, SmsLookupStack* stack) {
    // The key is the one that the innermost ExpressionScope pushed. With no expression, no
    // comparison rule or no key there is nothing to order by, and the stack is put on slot 0 with
    // false as the result. False is also the answer for a key that is absent, where SlotIndex then
    // tells the insertion point.
    SmsExpression* expression = core->GetActiveExpression();
    uint32_t slot = 0;
    bool found = false;
    if (expression == nullptr || expression->KeyRule == nullptr ||
        expression->KeyRule->Compare == nullptr || expression->Key == nullptr) {
        PositionAt(stack, 0);
        return false;
    }
    found = SearchBucket(
        stack->Header,
        [&](SmsIndexEntry* entry) {
            return expression->KeyRule->Compare(core, expression, KeyOf(entry));
        },
        &slot);
    PositionAt(stack, slot);
    return found;
}

// The caller owns the slot counter: it starts at the first slot wanted and moves on by one after
// each row. Deleted entries are not skipped. A stack that was unpinned has a null Header and
// simply ends the walk.
Result CmsBPlusTable::BucketIterator(SmsLookupStack* stack, CmsRow* row, uint32_t* slot) {
    if (stack->Header == nullptr || *slot >= stack->Header->KeyCount) {
        return api::kNtNoMoreMatches;
    }
    SmsIndexEntry* entry = stack->Header->EntryAt(*slot);
    *row = entry->AsRow();
    ++*slot;
    return api::kOk;
}

// ---- checks ----

Result CmsBPlusTable::CheckPage(CmsTrCtx*, SmsPage* page) {
    CFileSystemRefs* volume = m_composite->GetVolume();
    if (page == nullptr || page->Buffer == nullptr || volume == nullptr) {
        return api::kNtChecksumError;
    }
    uint32_t pageSize = page->Bytes(volume->GetClusterShift());
    // The composite's root tuple goes along as an extra input of the check. While the composite
    // has none yet, a null pointer is passed in its place and not an empty tuple.
    LcnTuple root = m_composite->GetRootLcnTuple();
    return CheckPageBytes(page->Buffer, pageSize, page->Tuple, volume->GetVolumeSignature(),
                          root.IsEmpty() ? nullptr : &root);
}

Result CmsBPlusTable::MsCheckIndexEntry(const SmsIndexHeader* header,
                                        const SmsIndexEntry* entry) const {
    // The shared check works on an offset from the header's base, so the pointer is turned into
    // one first. An entry before the base is refused here, because the unsigned difference would
    // come out as a huge number.
    const uint8_t* at = reinterpret_cast<const uint8_t*>(entry);
    if (at < header->Base()) {
        return api::kNtChecksumError;
    }
    bool compactOnly =
        m_propertyDef != nullptr && (m_propertyDef->PropertyFlags & kRefs3SchemaCompactLeaves) != 0;
    uint64_t offset = uint64_t(at - header->Base());
    // The shared check takes 32 bits. Without this test an offset of 0x100000010 would be cut to
    // 0x10 and a different entry would be checked in place of the one asked about.
    if (offset > 0xFFFFFFFFu) {
        return api::kNtChecksumError;
    }
    return VOZD::MsCheckIndexEntry(header, uint32_t(offset), compactOnly);
}

// ---- pins of one bucket ----

void CmsBPlusTable::UnpinStack(CmsTransactionCore* core, SmsLookupStack* stack) {
    // Releasing a stack twice does no harm: the page pointers are cleared after the first call and
    // the second finds nothing to unpin. Header, OldHeader and Entry are cleared with them because
    // they point into the pages just released. SlotIndex, Tuple and KeyHintValue keep their
    // values.
    if (stack->Page != nullptr) {
        stack->Page->Unpin(core, 3);
    }
    if (stack->OldPage != nullptr) {
        stack->OldPage->Unpin(core, 3);
    }
    stack->Page = nullptr;
    stack->OldPage = nullptr;
    stack->Header = nullptr;
    stack->OldHeader = nullptr;
    stack->Entry = nullptr;
}

// No core is passed in, so no pin can be given back here. A stack that may still hold pages goes
// through UnpinStack first, as PinNextInIndex and StepCursor do. All ones in KeyHintValue stands
// for no hint until the descent copies one from a director.
void CmsBPlusTable::InitializeLookupStack(SmsLookupStack* stack) {
    stack->Clear();
    stack->KeyHintValue = ~uint64_t{0};
}

// Leaves the stack on the table's root bucket with its page pinned, or returns an error with no
// pin held. The level in the view starts as unknown because the height of the tree is read from
// the root bucket only after the pin.
Result CmsBPlusTable::PinRootInto(CmsTrCtx* ctx, SmsView* view, SmsLookupStack* stack, bool write,
                                  uint32_t pinFlags) {
    view->Level = kRefs3LevelUnknown;
    PinnedRoot pinned;
    const Result st =
        PinRootPage(m_composite, ctx, view, write, pinFlags, m_propertyDef->RootId, stack, &pinned);
    if (st != api::kOk) {
        return st;
    }
    if (pinned.root == nullptr) {
        UnpinStack(ctx, stack);
        return api::kNtFileCorrupt;
    }
    SmsIndexHeader* header = pinned.root->Header();
    // The alignment is tested before CheckBucket so that no field is read through a misaligned
    // header. The size given to the check is what remains from the header to the end of the root
    // bucket, not the size of the page.
    if ((reinterpret_cast<uintptr_t>(header) & 3u) != 0 ||
        header->CheckBucket(uint32_t(pinned.end - header->Base())) != api::kOk) {
        UnpinStack(ctx, stack);
        return api::kNtCorruptTable;
    }
    stack->Header = header;
    stack->OldHeader = nullptr;
    // Only a write that copied the root has a previous page. The pin reports the first root of
    // that page's bucket, so the table's own root has to be looked up there again. When it is not
    // found, OldHeader stays null and the call still succeeds.
    if (pinned.previous != nullptr && pinned.previousPage != nullptr) {
        uint8_t* oldEnd =
            m_composite->EndOfRootBucket(pinned.previousPage, pinned.previous->Base());
        SmsIndexRoot* oldRoot =
            FindIndexRootInBucket(pinned.previous->Base(), oldEnd, m_propertyDef->RootId);
        if (oldRoot != nullptr) {
            stack->OldHeader = oldRoot->Header();
        }
    }
    return api::kOk;
}

// Moves the stack from a parent bucket to the child that stack->Entry names, so Entry must be a
// director of a pinned inner bucket. On success the parent's pins are gone and the child's are
// held. On every failure the stack holds nothing, so callers return the error without unpinning.
Result CmsBPlusTable::PinChildInto(CmsTrCtx* ctx, SmsView* view, SmsLookupStack* stack, bool write,
                                   uint32_t pinFlags, uint8_t expectedLevel) {
    CFileSystemRefs* volume = m_composite->GetVolume();
    if (volume == nullptr) {
        UnpinStack(ctx, stack);
        return api::kNtVolumeDismounted;
    }
    LcnWithChecksum* child = ChildOf(stack->Entry);
    // A child without a place would be taken for a page still to be made:
    // from disk that is damage, never a reason to allocate.
    if (child->Tuple.Lcn[0] == 0) {
        UnpinStack(ctx, stack);
        return api::kNtCorruptTable;
    }
    uint32_t pageBytes = volume->GetMetadataPageSize();
    uint8_t* bucket = nullptr;
    uint8_t* previousBucket = nullptr;
    SmsPage* page = nullptr;
    SmsPage* previousPage = nullptr;
    view->Level = expectedLevel;
    // The parent stays pinned until the child is: a write pin records the
    // child's new place in the parent's entry.
    LcnTuple tuple = child->Tuple;
    // A write passes the tuple inside the parent's entry itself, so that the child's new place can
    // be stored there. A read passes a local copy and leaves the parent's entry alone.
    Result st = write ? m_composite->PrepareWriteChild(ctx, view, child->Tuple, pageBytes,
                                                       &child->Blob, &bucket, &previousBucket,
                                                       pinFlags, &page, &previousPage)
                      : m_composite->PinChild(ctx, view, tuple, pageBytes, &child->Blob, &bucket,
                                              pinFlags, &page);
    if (st != api::kOk) {
        // On every failure the stack gives back what it holds.
        UnpinStack(ctx, stack);
        return st;
    }
    // The tuple is taken before UnpinStack because child points into the parent's page. After a
    // write it is read again from the entry, since the pin may have changed it.
    stack->Tuple = write ? child->Tuple : tuple;
    UnpinStack(ctx, stack);
    stack->Page = page;
    stack->OldPage = previousPage;
    // The bucket pointer starts behind the page header, so that header is taken off the room in
    // which the offset and the index header must fit.
    uint32_t available = pageBytes - kRefs3PageHeaderSize;
    uint32_t offset;
    std::memcpy(&offset, bucket, 4);
    // The first four bytes of the bucket say where the index header starts, and they are checked
    // before they are followed. The sum is done in 64 bits: an offset of 0xFFFFFFF8 is a multiple
    // of 8, and in 32 bits adding the header size would wrap it to a small number that passes.
    if (offset < kRefs3ChildHeaderOffset || (offset & 7u) != 0 ||
        uint64_t{offset} + SmsIndexHeader::kSize > available) {
        UnpinStack(ctx, stack);
        return api::kNtCorruptTable;
    }
    auto* header = reinterpret_cast<SmsIndexHeader*>(bucket + offset);
    // The child must lie exactly one level below its parent. This also bounds the descent: a
    // director that pointed back up or to its own level would fail here and could not send the
    // walk in a circle.
    if (header->CheckBucket(available - offset) != api::kOk || header->Level != expectedLevel) {
        UnpinStack(ctx, stack);
        return api::kNtCorruptTable;
    }
    stack->Header = header;
    stack->OldHeader = nullptr;
    // The bucket before the copy is only extra information for the caller. An offset that does not
    // fit leaves OldHeader null and does not fail the pin.
    if (previousBucket != nullptr) {
        uint32_t oldOffset;
        std::memcpy(&oldOffset, previousBucket, 4);
        if (oldOffset >= kRefs3ChildHeaderOffset && (oldOffset & 7u) == 0 &&
            uint64_t{oldOffset} + SmsIndexHeader::kSize <= available) {
            stack->OldHeader = reinterpret_cast<SmsIndexHeader*>(previousBucket + oldOffset);
        }
    }
    page->Level = header->Level;
    return api::kOk;
}

// ---- the descent ----

Result CmsBPlusTable::FindFirstIndexEntry(CmsTrCtx* ctx, const CmsKey* key, SmsLookupStack* stack,
                                          uint32_t flags, int8_t level, bool* found,
                                          SmsQuickIndex* quick, SmsView* view) {
    // Runs the descent until it gives a final answer. kOk with found false is a normal result: the
    // stack then stands at the insertion point and is pinned just as for a hit, so the caller
    // unpins after every kOk. After an error nothing is pinned.
    api::IBaseLog* log = LogOf(m_composite);
    *found = false;
    stack->KeyHintValue = ~uint64_t{0};
    if (quick != nullptr && quick->Entry != nullptr) {
        // The short cut writes to the stack only when it succeeds, so after any failure the full
        // descent can start with the same stack.
        if (AttemptPinFromQuickIndexEntry(ctx, stack, quick, flags, found) == api::kOk) {
            return api::kOk;
        }
    }
    if ((flags & kRefs3FindWrite) != 0) {
        ctx->CleanActiveCursor(this, nullptr);
    }
    ExpressionScope expression(ctx, this, key, flags);
    if (!expression.ok()) {
        return REFS_ERROR(log, api::kErrNoMemory, "fsrefs");
    }
    // kNtDeletePending is the internal signal to start again from the root. If m_rootLevel says 1
    // and the root has level 2, the first attempt stores 2 and returns this code, and the second
    // passes that test. Other results end the loop at once.
    for (uint32_t attempt = 0; attempt < kRefs3MaxDescentRestarts; ++attempt) {
        Result st = DescendOnce(ctx, key, stack, flags, level, found, quick, view);
        if (st != api::kNtDeletePending) {
            return st;
        }
        // A caller may ask to get the restart code back, but this is honoured only for reads that
        // aim above the leaves. Leaf lookups and writes restart whatever the flag says.
        if (level != 0 && (flags & kRefs3FindNoRestart) != 0 && (flags & kRefs3FindWrite) == 0) {
            return st;
        }
    }
    // The tree kept changing under the descent: give up rather than loop.
    return REFS_ERROR(log, api::kNtCorruptTable, "fsrefs");
}

Result CmsBPlusTable::DescendOnce(CmsTrCtx* ctx, const CmsKey*, SmsLookupStack* stack,
                                  uint32_t flags, int8_t level, bool* found, SmsQuickIndex* quick,
                                  SmsView* view) {
    // One try from the root, with the expression already pushed by FindFirstIndexEntry. Without a
    // view from the caller each try fills a new one, so a restart does not go on with the view of
    // the failed try.
    bool write = (flags & kRefs3FindWrite) != 0;
    SmsView ownView;
    if (view == nullptr) {
        FillView(ctx, &ownView, kRefs3LevelUnknown);
        view = &ownView;
    }
    *found = false;
    CmsBPlusTable* parent = m_boundParent;
    CmsBPlusTable* grandParent = parent != nullptr ? parent->m_boundParent : nullptr;
    // The generations of this table and of up to two bound parents are noted before the first pin
    // and compared after every child pin. A missing parent counts as 0 on both sides and so never
    // causes a restart.
    uint32_t geometry[3] = {m_geometryGeneration, parent ? parent->m_geometryGeneration : 0,
                            grandParent ? grandParent->m_geometryGeneration : 0};
    uint32_t pinOption = (flags & kRefs3FindPin200) != 0 ? 0x200 : 0;

    // A keyed read of a leaf may start at a leaf a cached pin holds.
    if ((flags & (kRefs3FindFirst | kRefs3FindLast | kRefs3FindNoPinCache)) == 0 && !write &&
        level == 0 &&
        LocateBucketViaCachedPins(ctx, view, stack, nullptr, level, write, nullptr, nullptr,
                                  nullptr, nullptr) == api::kOk) {
        *found = BinarySearchIndex(ctx, stack);
        if (quick != nullptr) {
            quick->Entry = stack->Entry;
            quick->SlotIndex = stack->SlotIndex;
            // Identity 0 marks an entry that no cached pin backs. AttemptPinFromQuickIndexEntry
            // refuses it, so this entry leads to a normal descent until GenerateQuickIndex
            // supplies an identity.
            quick->PinIdentity = 0;
            quick->PageGeneration = stack->Page->ModificationCount;
        }
        return api::kOk;
    }
    Result st = PinRootInto(ctx, view, stack, write, pinOption);
    if (st != api::kOk) {
        return st;
    }
    if (stack->Header->Level != m_rootLevel) {
        // The kept level was stale; pin again with the level the root has.
        m_rootLevel = stack->Header->Level;
        UnpinStack(ctx, stack);
        return api::kNtDeletePending;
    }
    // Level 0 is the leaves. Negative levels are refused here because the level is later cast to
    // uint8_t, and a target above the root could never be met on the way down.
    if (level < 0 || int32_t{stack->Header->Level} < int32_t{level}) {
        UnpinStack(ctx, stack);
        return api::kNtInvalidParameter5;
    }
    // Each round goes down one level. With a root of level 2 and target 0, the loop searches the
    // root, pins a child that must have level 1, then one that must have level 0, and returns from
    // there.
    for (;;) {
        SmsIndexHeader* header = stack->Header;
        uint32_t count = header->KeyCount;
        bool hit = false;
        // First and last are chosen by slot alone and at every level, so no key is compared and
        // the key may be null. In an empty bucket Entry is null and the hit is false.
        if ((flags & kRefs3FindFirst) != 0) {
            PositionAt(stack, 0);
            hit = count != 0;
        } else if ((flags & kRefs3FindLast) != 0) {
            PositionAt(stack, count != 0 ? count - 1 : 0);
            hit = count != 0;
        } else {
            hit = BinarySearchIndex(ctx, stack);
        }
        if (header->Level == uint8_t(level)) {
            *found = hit;
            if (quick != nullptr && level == 0) {
                quick->Entry = stack->Entry;
                quick->SlotIndex = stack->SlotIndex;
                quick->PinIdentity = 0;
                quick->PageGeneration = stack->Page != nullptr ? stack->Page->ModificationCount : 0;
            }
            return api::kOk;
        }
        // An inner bucket: follow the director that covers the key (the
        // last one when the key lies above every director).
        if (count == 0 || !header->IsInner()) {
            UnpinStack(ctx, stack);
            return api::kNtCorruptTable;
        }
        // The search gives the first director whose key is not below the search key, so a
        // director's key acts as the upper bound of its child. With directors 20 and 40, key 25
        // gives slot 1. Key 50 gives slot 2, which is past the end and is moved back to slot 1.
        if (stack->SlotIndex >= count) {
            PositionAt(stack, count - 1);
        }
        SmsIndexEntry* director = stack->Entry;
        // At least 8 key bytes are needed for the copy, and an end entry is passed over. Each
        // inner level overwrites the hint, so the deepest director that qualifies decides the
        // value the caller sees.
        if ((m_propertyDef->PropertyFlags & kRefs3SchemaKeyHints) != 0 && !director->IsEnd() &&
            director->KeyLen() >= 8) {
            std::memcpy(&stack->KeyHintValue, director->KeyBytes(), 8);
        }
        // This has to come before the child pin, because the director lies in the parent's page
        // and that page is released as soon as the child is held.
        if ((m_tableFlags & kRefs3BtRealClusters) == 0 && !Refs3ContextHasFlags(ctx, 0x400000)) {
            CFileSystemRefs* volume = m_composite->GetVolume();
            CmsVolumeContainer* container =
                volume != nullptr ? volume->GetVolumeContainer() : nullptr;
            if (container != nullptr) {
                // Only a cache: the child pin translates the tuple itself.
                (void)container->PopulateContainerCache(ctx, ChildOf(director)->Tuple);
            }
        }
        // The bucket is above the target level here, so its level is at least 1 and the
        // subtraction cannot wrap to 255.
        st = PinChildInto(ctx, view, stack, write, pinOption, uint8_t(header->Level - 1));
        if (st != api::kOk) {
            return st;
        }
        uint32_t now[3] = {m_geometryGeneration, parent ? parent->m_geometryGeneration : 0,
                           grandParent ? grandParent->m_geometryGeneration : 0};
        // A changed generation means that the path chosen so far may no longer lead to the key, so
        // even a child that was pinned without error is given up. After a failed metadata write
        // the error is final, so that the caller does not restart on such a volume.
        if (std::memcmp(now, geometry, sizeof(now)) != 0) {
            UnpinStack(ctx, stack);
            CFileSystemRefs* volume = m_composite->GetVolume();
            if (volume != nullptr && volume->IsMetadataWriteFailed()) {
                return api::kNtVolumeDismounted;
            }
            return api::kNtDeletePending;
        }
    }
}

// ---- the short cuts ----

Result CmsBPlusTable::AttemptPinFromQuickIndexEntry(CmsTrCtx* ctx, SmsLookupStack* stack,
                                                    SmsQuickIndex* quick, uint32_t flags,
                                                    bool* found) {
    // A remembered entry is only as good as the cached pin that keeps its
    // page; without one (or for a write) the descent runs.
    if (quick == nullptr || quick->PinIdentity == 0 || (flags & kRefs3FindWrite) != 0 ||
        Refs3ContextHasFlags(ctx, 0x2)) {
        return api::kNtUnsuccessful;
    }
    CmsPinCache* master =
        m_master->m_cacheInfo != nullptr ? m_master->m_cacheInfo->PinCache : nullptr;
    // The context's own cache is asked first, then the master table's. When both are the same
    // object the second place is null, so one cache is not searched twice.
    CmsPinCache* caches[2] = {ctx->PinCache, master != ctx->PinCache ? master : nullptr};
    SmsView view;
    FillView(ctx, &view, 0);
    for (CmsPinCache* cache : caches) {
        if (cache == nullptr || cache->PinCount() == 0) {
            continue;
        }
        SmsPinLink doomed;
        doomed.InitSelf();
        CmsCachedPin* pin = cache->FindCachedPinById(&doomed, this, quick->PinIdentity);
        SmsPage* p = pin != nullptr ? pin->Page : nullptr;
        SmsIndexHeader* header = nullptr;
        // The slot is remembered as a number and is good only for the page contents it was taken
        // from. A different modification count means entries may have moved, and a different table
        // means the page now serves another tree. In both cases the pin is not used.
        if (p != nullptr && p->ModificationCount == quick->PageGeneration && p->Table == this) {
            header = CachedLeafHeader(p, &view);
        }
        CmsPinCache::DestroyDoomList(ctx, &doomed);
        if (header == nullptr) {
            continue;
        }
        uint32_t slot = quick->SlotIndex;
        // The neighbour is looked for in this leaf only. Stepping back from slot 0 fails, so the
        // full descent takes over. Stepping on from the last slot, such as 4 of 5, gives slot 5
        // with a null Entry, and found comes out false.
        if ((flags & kRefs3FindQuickNext) != 0) {
            ++slot;
        } else if ((flags & kRefs3FindQuickPrevious) != 0) {
            if (slot == 0) {
                return api::kNtUnsuccessful;
            }
            --slot;
        }
        p->Repin(ctx, 0);
        stack->Page = p;
        stack->OldPage = nullptr;
        stack->Header = header;
        stack->OldHeader = nullptr;
        stack->Tuple = p->Tuple;
        PositionAt(stack, slot);
        *found = (flags & kRefs3FindQuickNotFound) == 0 && stack->Entry != nullptr &&
                 !stack->Entry->IsDeleted();
        return api::kOk;
    }
    return api::kNtUnsuccessful;
}

SmsIndexHeader* CmsBPlusTable::CachedLeafHeader(SmsPage* page, const SmsView* view) const {
    // Tells whether a cached page can serve as a leaf for this view and takes no pin itself. Null
    // means that the page cannot be used; it is not an error, and callers turn to the next cache
    // or the descent.
    CFileSystemRefs* volume = m_composite->GetVolume();
    uint32_t available = volume != nullptr ? volume->GetMetadataPageSize() : 0;
    // Only a page as current as the view sees it, and a leaf that still
    // checks out, stands in for the descent.
    if (available <= kRefs3PageHeaderSize || page->Buffer == nullptr ||
        (page->Flags & kRefs3PageSuperseded) != 0 || page->HasNewPage(view) != nullptr) {
        return nullptr;
    }
    uint32_t offset;
    std::memcpy(&offset, page->Buffer + kRefs3PageHeaderSize, 4);
    uint32_t room = available - kRefs3PageHeaderSize;
    if (offset < kRefs3ChildHeaderOffset || (offset & 7u) != 0 ||
        uint64_t{offset} + SmsIndexHeader::kSize > room) {
        return nullptr;
    }
    auto* header = reinterpret_cast<SmsIndexHeader*>(page->Buffer + kRefs3PageHeaderSize + offset);
    // A full bucket check runs again although the page was cached, because its offsets are about
    // to be followed. The level and the inner flag must both say leaf.
    if (header->CheckBucket(room - offset) != api::kOk || header->Level != 0 || header->IsInner()) {
        return nullptr;
    }
    return header;
}

Result CmsBPlusTable::LocateBucketViaCachedPins(CmsTrCtx* ctx, SmsView* view, SmsLookupStack* stack,
                                                SmsQuickIndex* quick, int8_t level, bool write,
                                                uint32_t* generation, uint8_t* foundLevel,
                                                CmsKeyRange*, SmsPage** page) {
    // Leaves of a deeper tree, for reads: a write descends from the root so
    // that every bucket on its path becomes writable.
    CmsPinCache* master =
        m_master->m_cacheInfo != nullptr ? m_master->m_cacheInfo->PinCache : nullptr;
    CmsPinCache* caches[2] = {ctx->PinCache, master != ctx->PinCache ? master : nullptr};
    bool any = false;
    for (CmsPinCache* cache : caches) {
        any = any || (cache != nullptr && cache->PinCount() != 0);
    }
    // With a root of level 0 the root bucket is itself the leaf, so a cached child leaf has
    // nothing to save. A quick entry is cleared here so that no old identity outlives the failed
    // attempt.
    if (m_rootLevel == 0 || write || level != 0 || !any) {
        if (quick != nullptr) {
            quick->Clear();
        }
        return api::kNtUnsuccessful;
    }
    for (CmsPinCache* cache : caches) {
        if (cache == nullptr || cache->PinCount() == 0) {
            continue;
        }
        SmsPinLink doomed;
        // The pin is chosen by the active expression, so a caller must have one pushed. Pins that
        // the scan wants to drop are gathered in the doomed list and destroyed only after the
        // result has been used.
        doomed.InitSelf();
        CmsCachedPin* pin =
            cache->FindCachedPinByExpression(ctx, &doomed, this, 0, kRefs3PinScanById);
        SmsPage* p = pin != nullptr ? pin->Page : nullptr;
        SmsIndexHeader* header = nullptr;
        if (p != nullptr && pin->Level == 0 && p->Table == this) {
            header = CachedLeafHeader(p, view);
        }
        if (header != nullptr) {
            // The stack takes its own pin on the page before the doomed list is destroyed, so the
            // page stays held whatever pins are dropped there.
            p->Repin(ctx, 0);
            stack->Page = p;
            stack->OldPage = nullptr;
            stack->Header = header;
            stack->OldHeader = nullptr;
            stack->Tuple = p->Tuple;
            if (generation != nullptr) {
                *generation = pin->PageModificationCount;
            }
            if (foundLevel != nullptr) {
                *foundLevel = 0;
            }
            if (page != nullptr) {
                *page = p;
            }
            if (quick != nullptr) {
                quick->PinIdentity = pin->PinId;
            }
        }
        CmsPinCache::DestroyDoomList(ctx, &doomed);
        if (header != nullptr) {
            return api::kOk;
        }
    }
    if (quick != nullptr) {
        quick->Clear();
    }
    return api::kNtUnsuccessful;
}

CmsCachedPin* CmsBPlusTable::GenerateQuickIndex(CmsTrCtx* ctx, SmsLookupStack* stack,
                                                SmsIndexEntry* entry, SmsQuickIndex* quick) {
    // Remembers the stack's position for a later AttemptPinFromQuickIndexEntry, so it must run
    // while the stack still has its page. The later call goes by SlotIndex and the modification
    // count, so entry should be the one at the stack's slot. A page that no cache holds gets
    // identity 0 and the result is null.
    CmsPinCache* master =
        m_master->m_cacheInfo != nullptr ? m_master->m_cacheInfo->PinCache : nullptr;
    CmsCachedPin* pin = nullptr;
    if (stack->Page != nullptr) {
        if (ctx->PinCache != nullptr) {
            pin = ctx->PinCache->FindCachedPinByPage(nullptr, stack->Page);
        }
        if (pin == nullptr && master != nullptr && master != ctx->PinCache) {
            pin = master->FindCachedPinByPage(nullptr, stack->Page);
        }
    }
    if (quick != nullptr) {
        quick->Entry = entry;
        quick->PinIdentity = pin != nullptr ? pin->PinId : 0;
        quick->SlotIndex = stack->SlotIndex;
        quick->PageGeneration = stack->Page != nullptr ? stack->Page->ModificationCount : 0;
    }
    return pin;
}

bool CmsBPlusTable::DoesCachedPinMatchExpression(CmsTrCtx* ctx, CmsCachedPin* pin, uint8_t level) {
    if (pin == nullptr || pin->Table != this || pin->Page == nullptr) {
        return false;
    }
    // A page whose level is not yet known is accepted only when the tree is a single root bucket.
    // The key range is tested against the active expression, which the caller must have pushed.
    bool levelMatches =
        pin->Page->Level == level || (pin->Page->Level == kRefs3LevelUnknown && m_rootLevel == 0);
    return levelMatches && pin->KeyRange.IsExpressionInRange(ctx, this);
}

// ---- find and pin ----

Result CmsBPlusTable::FindInIndex(CmsTrCtx* ctx, const CmsKey* key, CmsRowWithBuffer* out,
                                  uint32_t flags, SmsQuickIndex* quick) {
    Result entered = EnterTree(ctx);
    if (entered != api::kOk) {
        return entered;
    }
    SmsLookupStack stack;
    InitializeLookupStack(&stack);
    bool found = false;
    Result st =
        FindFirstIndexEntry(ctx, key, &stack, flags | kRefs3FindExact, 0, &found, quick, nullptr);
    // A failed lookup has already released its pins, so there is nothing to unpin on this path.
    if (st != api::kOk) {
        return st;
    }
    if (!found || stack.Entry == nullptr || stack.Entry->IsDeleted()) {
        UnpinStack(ctx, &stack);
        return api::kNtNotFound;
    }
    // The row is produced before the unpin because the entry lies in the pinned page. The pins are
    // given back whether or not the output succeeded, and its result is returned.
    st = OutputRow(ctx, stack.Entry, 0, out);
    UnpinStack(ctx, &stack);
    return st;
}

Result CmsBPlusTable::FindLastInIndex(CmsTrCtx* ctx, CmsRowWithBuffer* out) {
    Result entered = EnterTree(ctx);
    if (entered != api::kOk) {
        return entered;
    }
    SmsLookupStack stack;
    InitializeLookupStack(&stack);
    // A null key with the backward direction starts at the highest entry. Unlike a descent with
    // kRefs3FindLast, this passes over deleted entries and goes on to earlier leaves, so a last
    // leaf with only deleted rows does not hide the rows before it.
    Result st = SeekEntry(ctx, nullptr, false, true, 0, 0, &stack);
    if (st == api::kNtNoMoreMatches) {
        return api::kNtNotFound;
    }
    if (st != api::kOk) {
        return st;
    }
    st = OutputRow(ctx, stack.Entry, 0, out);
    UnpinStack(ctx, &stack);
    return st;
}

Result CmsBPlusTable::PinInIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags, CmsRow* row,
                                 SmsLookupStack* stack, SmsQuickIndex* quick) {
    Result entered = EnterTree(ctx);
    if (entered != api::kOk) {
        return entered;
    }
    // On kOk the pins stay in the caller's stack, and the caller releases them with UnpinStack
    // when it is done with the row. On every other result the stack holds nothing.
    InitializeLookupStack(stack);
    bool found = false;
    Result st =
        FindFirstIndexEntry(ctx, key, stack, flags | kRefs3FindExact, 0, &found, quick, nullptr);
    if (st != api::kOk) {
        return st;
    }
    if (!found || stack->Entry == nullptr || stack->Entry->IsDeleted()) {
        // Nothing to keep pinned for a row that is not there.
        UnpinStack(ctx, stack);
        return api::kNtNotFound;
    }
    *row = stack->Entry->AsRow();
    return api::kOk;
}

Result CmsBPlusTable::PinNextInIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags, uint32_t,
                                     CmsRow* row, SmsLookupStack* stack, SmsQuickIndex* quick) {
    Result entered = EnterTree(ctx);
    if (entered != api::kOk) {
        return entered;
    }
    if (quick != nullptr) {
        quick->Clear();
    }
    // The caller's stack may still pin the page of the previous row. It is released first, because
    // the reset that follows would lose those pointers and leave the page pinned.
    UnpinStack(ctx, stack);
    InitializeLookupStack(stack);
    bool forward = (flags & kRefs3EnumBackward) == 0;
    Result st = SeekEntry(ctx, key, forward, true, 0, 0, stack);
    if (st != api::kOk) {
        return st;
    }
    *row = stack->Entry->AsRow();
    return api::kOk;
}

// ---- seeking across buckets ----

bool CmsBPlusTable::SkipDeleted(SmsLookupStack* stack, bool forward) {
    // Looks at the current slot first and then moves in the given direction, staying inside this
    // bucket. The slot is signed and 64 bits wide so that a backward walk can reach -1 and stop.
    // When nothing is found the stack's position is unchanged.
    uint32_t count = stack->Header->KeyCount;
    int64_t slot = stack->SlotIndex;
    while (slot >= 0 && slot < int64_t{count}) {
        SmsIndexEntry* entry = stack->Header->EntryAt(uint32_t(slot));
        if (!entry->IsDeleted() && !entry->IsEnd()) {
            PositionAt(stack, uint32_t(slot));
            return true;
        }
        slot += forward ? 1 : -1;
    }
    return false;
}

Result CmsBPlusTable::SeekEntry(CmsTrCtx* ctx, const CmsKey* key, bool forward, bool inclusive,
                                int8_t level, uint32_t flags, SmsLookupStack* stack) {
    api::IBaseLog* log = LogOf(m_composite);
    // Finds the nearest live entry in a direction, across leaves if needed. Direction comes from
    // the arguments, so the first and last flags are kept out of the expression. The caller's
    // stack is touched only when an entry is found.
    ExpressionScope expression(ctx, this, key, flags & ~(kRefs3FindFirst | kRefs3FindLast));
    if (!expression.ok()) {
        return REFS_ERROR(log, api::kErrNoMemory, "fsrefs");
    }
    for (uint32_t attempt = 0; attempt < kRefs3MaxDescentRestarts; ++attempt) {
        SmsView view;
        FillView(ctx, &view, kRefs3LevelUnknown);
        SmsLookupStack root;
        InitializeLookupStack(&root);
        Result st = PinRootInto(ctx, &view, &root, false, 0);
        if (st == api::kNtDeletePending) {
            continue;
        }
        if (st != api::kOk) {
            return st;
        }
        // The level is simply refreshed from the root just pinned. No restart is needed, since the
        // walk below takes its levels from the buckets and not from the kept value.
        m_rootLevel = root.Header->Level;
        if (level < 0 || int32_t{root.Header->Level} < int32_t{level}) {
            UnpinStack(ctx, &root);
            return api::kNtInvalidParameter5;
        }
        bool got = false;
        st = SeekInBucket(ctx, &view, &root, key, forward, inclusive, level, flags, stack, &got);
        // If the root itself was the target, SeekInBucket has moved its pins to the caller's stack
        // and cleared the page pointers here. This call then releases nothing, so one call serves
        // both cases.
        UnpinStack(ctx, &root);
        if (st == api::kNtDeletePending) {
            continue;
        }
        if (st != api::kOk) {
            return st;
        }
        return got ? api::kOk : api::kNtNoMoreMatches;
    }
    return REFS_ERROR(log, api::kNtCorruptTable, "fsrefs");
}

Result CmsBPlusTable::SeekInBucket(CmsTrCtx* ctx, SmsView* view, SmsLookupStack* here,
                                   const CmsKey* key, bool forward, bool inclusive, int8_t level,
                                   uint32_t flags, SmsLookupStack* out, bool* got) {
    *got = false;
    // Calls itself once per level on the way down. kOk with got false means that this subtree has
    // no fitting entry and the parent should try the next child.
    SmsIndexHeader* header = here->Header;
    uint32_t count = header->KeyCount;
    if (count == 0) {
        return api::kOk;
    }
    bool found = false;
    int64_t slot;
    if (key == nullptr) {
        slot = forward ? 0 : int64_t{count} - 1;
    } else {
        found = BinarySearchIndex(ctx, here);
        slot = here->SlotIndex;
    }
    if (header->Level == uint8_t(level)) {
        // Take keys 10, 20, 30 in slots 0 to 2. For key 20, inclusive gives slot 1 both ways,
        // while exclusive gives 2 forward and 0 backward. Key 25 is absent and the search gives
        // slot 2, so forward takes 2 and backward takes 1. Key 5 going backward gives -1, which
        // means nothing in this leaf.
        if (key != nullptr) {
            if (forward) {
                slot += (found && !inclusive) ? 1 : 0;
            } else {
                slot -= (found && inclusive) ? 0 : 1;
            }
        }
        if (slot < 0 || slot >= int64_t{count}) {
            return api::kOk;
        }
        here->SlotIndex = uint32_t(slot);
        if (!SkipDeleted(here, forward)) {
            return api::kOk;
        }
        // The caller's stack takes this bucket's pins over.
        UnpinStack(ctx, out);
        *out = *here;
        // The copy now owns these pins. If they stayed here too, the caller's UnpinStack on this
        // stack would release the same pages a second time.
        here->Page = nullptr;
        here->OldPage = nullptr;
        *got = true;
        return api::kOk;
    }
    if (!header->IsInner()) {
        return api::kNtCorruptTable;
    }
    // A key above every director gives a slot equal to the count. It is moved to the last child,
    // which is the only one that could still hold the key, and a backward walk starts from there.
    if (slot >= int64_t{count}) {
        slot = int64_t{count} - 1;
    }
    // Children before (after) the covering one hold only smaller (greater)
    // keys: the first child that yields an entry gives the answer.
    for (; slot >= 0 && slot < int64_t{count}; slot += forward ? 1 : -1) {
        SmsLookupStack child = *here;
        // The child pin takes its own pins; the parent keeps its own.
        child.Page = nullptr;
        child.OldPage = nullptr;
        PositionAt(&child, uint32_t(slot));
        if (child.Entry->IsDeleted()) {
            continue;
        }
        // PinChildInto releases what the stack holds before it takes the
        // child: give it a stack that holds nothing of the parent.
        Result st = PinChildInto(ctx, view, &child, false, 0, uint8_t(header->Level - 1));
        if (st != api::kOk) {
            return st;
        }
        st = SeekInBucket(ctx, view, &child, key, forward, inclusive, level, flags, out, got);
        UnpinStack(ctx, &child);
        // Errors end the walk at once. A restart code also goes up unchanged through all levels,
        // and SeekEntry answers it by starting again from the root.
        if (st != api::kOk || *got) {
            return st;
        }
    }
    return api::kOk;
}

// ---- cursors ----

Result CmsBPlusTable::EnumerateWithCursor(CmsTrCtx* ctx, CmsTableCursor* cursor, int8_t level) {
    Result entered = EnterTree(ctx);
    if (entered != api::kOk) {
        return entered;
    }
    const SmsKeyRule* rule =
        m_propertyDef != nullptr
            ? CmsKeyRules::SelectRule(m_propertyDef->KeyType, m_propertyDef->PropertyFlags)
            : nullptr;
    CmsKey key = cursor->CurrentRow.Key;
    if (rule != nullptr && rule->IsValidKey != nullptr && !rule->IsValidKey(key)) {
        return api::kNtInvalidParameter;
    }
    bool forward = (cursor->Flags & kRefs3EnumBackward) == 0;
    // The match options sit 12 bits lower in the cursor's flags than in the lookup flags, so a bit
    // of value 0x10 arrives as 0x10000.
    uint32_t matchFlags = (cursor->Flags & kRefs3EnumMatchOptions) << 12;
    SmsLookupStack* stack = &cursor->LookupStack;
    Result st;
    if ((cursor->Flags & kRefs3EnumNotPositioned) != 0) {
        // The first step: the entry at the key or the nearest one in the
        // cursor's direction (a backward cursor below every entry of the
        // leaf it reached goes on to the previous leaf).
        UnpinStack(ctx, stack);
        InitializeLookupStack(stack);
        st = SeekEntry(ctx, &key, forward, true, level, matchFlags, stack);
        // The mark is removed even when the seek failed. A later call then goes through
        // StepCursor, which finds no page in the stack and seeks again from the cursor's current
        // key.
        cursor->Flags &= ~kRefs3EnumNotPositioned;
    } else {
        st = FindNextIndexEntry(ctx, cursor, cursor->Flags | matchFlags, level);
    }
    if (st != api::kOk) {
        return st;
    }
    // The cursor's row is replaced only now, after the step. Until this call CurrentRow still has
    // the previous key, which both StepCursor and the order check in FindNextIndexEntry rely on.
    st = cursor->UpdateCursorFromFoundIndexEntry(ctx, false);
    if (st != api::kOk) {
        return st;
    }
    // The cursor is listed once and stays listed between steps. Listing a node that is already
    // linked would damage the list.
    if (!cursor->ListNode.Listed()) {
        ctx->ListActiveCursor(cursor);
    }
    cursor->Transaction = ctx;
    cursor->EnumeratedTable = this;
    return api::kOk;
}

Result CmsBPlusTable::FindNextIndexEntry(CmsTrCtx* ctx, CmsTableCursor* cursor, uint32_t flags,
                                         int8_t level) {
    Result st = StepCursor(ctx, cursor, flags, level);
    // Without the step flag the current entry itself is a proper result, so the test for progress
    // would wrongly reject it.
    if (st != api::kOk || (flags & kRefs3EnumStep) == 0) {
        return st;
    }
    // A step must move past the current key in its direction: buckets out
    // of order would otherwise turn an enumeration into an endless walk.
    bool forward = (flags & kRefs3EnumBackward) == 0;
    CmsKey current = cursor->CurrentRow.Key;
    ExpressionScope expression(ctx, this, &current, 0);
    if (!expression.ok()) {
        UnpinStack(ctx, &cursor->LookupStack);
        return REFS_ERROR(LogOf(m_composite), api::kErrNoMemory, "fsrefs");
    }
    const SmsKeyRule* rule = expression.get()->KeyRule;
    if (rule != nullptr && rule->Compare != nullptr) {
        int32_t order = rule->Compare(ctx, expression.get(), KeyOf(cursor->LookupStack.Entry));
        // Compare puts the current key against the entry found. Going forward from 20 to 30 gives
        // a negative order and passes. Finding 20 again gives 0 and finding 10 gives a positive
        // order, and both are reported as a corrupt table with the pins released.
        if (forward ? order >= 0 : order <= 0) {
            UnpinStack(ctx, &cursor->LookupStack);
            return REFS_ERROR(LogOf(m_composite), api::kNtCorruptTable, "fsrefs");
        }
    }
    return api::kOk;
}

Result CmsBPlusTable::StepCursor(CmsTrCtx* ctx, CmsTableCursor* cursor, uint32_t flags,
                                 int8_t level) {
    bool forward = (flags & kRefs3EnumBackward) == 0;
    SmsLookupStack* stack = &cursor->LookupStack;
    if (stack->Page != nullptr && stack->Header != nullptr) {
        // Within the bucket held: the next slot that is not deleted.
        uint32_t count = stack->Header->KeyCount;
        // The signed 64-bit slot lets a step back from slot 0 become -1 and fail the range test,
        // where an unsigned one would wrap to a huge slot.
        int64_t slot = int64_t{stack->SlotIndex};
        if ((flags & kRefs3EnumStep) != 0) {
            slot += forward ? 1 : -1;
        }
        if (slot >= 0 && slot < int64_t{count}) {
            stack->SlotIndex = uint32_t(slot);
            if (SkipDeleted(stack, forward)) {
                return api::kOk;
            }
        }
        UnpinStack(ctx, stack);
    }
    // Past the bucket's end: the nearest entry beyond the current key.
    CmsKey key = cursor->CurrentRow.Key;
    // Take leaves 10, 20 and 30, 40 with the cursor on 20. The step forward gives slot 2 of 2, so
    // the leaf is released and an exclusive seek starts from 20. That seek finds nothing further
    // in the first leaf and returns 30 from the second. Without the step flag the seek is
    // inclusive.
    InitializeLookupStack(stack);
    return SeekEntry(ctx, &key, forward, (flags & kRefs3EnumStep) == 0, level, flags, stack);
}

void CmsBPlusTable::EnumerateWithCursorClean(CmsTransactionCore* core, CmsTableCursor* cursor) {
    // Ends the cursor's hold on the tree: its pins, its place in the active list and its link to
    // the transaction. It can be called again on the same cursor, because an empty stack and an
    // unlisted node are both skipped. CurrentRow and Flags are not changed.
    UnpinStack(core, &cursor->LookupStack);
    if (cursor->ListNode.Listed()) {
        cursor->ListNode.Unlink();
    }
    cursor->Transaction = nullptr;
    cursor->PositionWord = nullptr;
}

// ---- data with root and emptiness ----

Result CmsBPlusTable::PinDataWithRoot(CmsTrCtx* ctx, bool write, void** data, uint32_t* length,
                                      SmsLookupStack* stack, bool option) {
    Result entered = EnterTree(ctx);
    if (entered != api::kOk) {
        return entered;
    }
    *data = nullptr;
    *length = 0;
    // Gives access to the data stored in the table's root, outside the rows. On kOk the data
    // pointer leads into the pinned root page, so the caller keeps the stack until it is done and
    // then unpins it. On failure data is null and length is 0.
    SmsView view;
    FillView(ctx, &view, kRefs3LevelUnknown);
    InitializeLookupStack(stack);
    PinnedRoot pinned;
    const Result st = PinRootPage(m_composite, ctx, &view, write, option ? 0x200 : 0,
                                  m_propertyDef->RootId, stack, &pinned);
    if (st != api::kOk) {
        return st;
    }
    SmsIndexRoot* root = pinned.root;
    // The data must start behind the fixed part of the root and not past its end. This keeps the
    // length from wrapping: an offset equal to RootLength gives length 0, and a larger one never
    // reaches the subtraction.
    if (root == nullptr || root->RootDataOffset < SmsIndexRoot::kSize ||
        root->RootDataOffset > root->RootLength) {
        UnpinStack(ctx, stack);
        return REFS_ERROR(LogOf(m_composite), api::kNtFileCorrupt, "fsrefs");
    }
    stack->Header = root->Header();
    *data = root->RootData();
    *length = root->RootLength - root->RootDataOffset;
    return api::kOk;
}

Result CmsBPlusTable::IsEmpty(CmsTrCtx* ctx) {
    Result entered = EnterTree(ctx);
    if (entered != api::kOk) {
        return entered;
    }
    SmsLookupStack stack;
    InitializeLookupStack(&stack);
    SmsView view;
    FillView(ctx, &view, kRefs3LevelUnknown);
    // The root bucket alone decides, so no child is pinned. KeyCount also includes deleted entries
    // and, in a deeper tree, directors, so a table with only such entries still counts as not
    // empty.
    Result st = PinRootInto(ctx, &view, &stack, false, 0);
    if (st != api::kOk) {
        return st;
    }
    bool rows = stack.Header->KeyCount != 0;
    UnpinStack(ctx, &stack);
    // The answer comes as a status: kOk means empty and kNtNotEmpty means that entries exist.
    // Other codes are failures, so a caller must not take every value but kOk for a table with
    // rows.
    return rows ? api::kNtNotEmpty : api::kOk;
}

}  // namespace VOZD
