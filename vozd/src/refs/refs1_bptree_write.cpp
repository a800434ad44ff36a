// Changes a B+ table makes to its tree inside a transaction: insert with
// compaction, bucket split and root push, delete, update, sibling merge and
// collapse. Every change is recorded as an undo record of the transaction so
// that an abort restores the tree.
#include <cstring>

#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_bptree_undo.h"
#include "vozd/src/refs/refs1_bptree_update.h"
#include "vozd/src/refs/refs1_bptree_write.h"
#include "vozd/src/refs/refs1_checksum.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_keys.h"
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/refs1_root.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

// Context flags read here.
constexpr uint32_t kCtxNoRootPush = 0x40000;
// When this flag is set, AttemptSiblingMerge skips the additional tree-update reservation it would
// otherwise take from the table's allocator.
constexpr uint32_t kCtxNoMergeReservation = 0x800000;
// Set by TryToCollapseFromPage once its guide row is copied, and cleared at that method's end. The
// loop in between is left by break, not by return, so the flag does not outlive the collapse.
constexpr uint32_t kCtxCollapsing = 0x1000000;
// Definition flags.
constexpr uint32_t kDefMetaKeys = 0x1;
// Keys of such tables begin with a 64-bit start and a 64-bit count. AddToIndex reads both to find
// the last cluster a new row covers.
constexpr uint32_t kDefRangeKeys = 0x2;
// Pin flags of new and sibling child pages.
constexpr uint32_t kChildPin = 0x10;
// Added to kChildPin only on the second pass of AttemptSiblingMerge, when the sibling is pinned
// for the merge itself and not just to see whether it fits.
constexpr uint32_t kChildPinQueue = 0x4;
// Kinds of MarkPageChange.
constexpr uint32_t kChangeCompacted = 2;
constexpr uint32_t kChangeRebuilt = 5;
constexpr uint32_t kChangeDeleted = 8;
constexpr uint32_t kChangeRootPushed = 10;
constexpr uint32_t kChangeFreed = 0;
// Key rule of meta keys.
constexpr uint32_t kMetaKeyRule = 7;

const char* const kSource = "fsrefs";

// memcpy for lengths that may be 0 with a null source.
void CopyBytes(void* to, const void* from, size_t length) {
    if (length != 0) {
        std::memcpy(to, from, length);
    }
}

// The size of the whole index entry for the row, header and padding included, but without the
// entry's slot. A test for free space has to add 4 bytes for the slot, as AddToIndex does.
uint32_t RowEntrySize(const CmsRow& row) {
    return SmsIndexEntry1::SizeFor(row.Key.Data, row.Key.Length, row.Value, row.ValueLength);
}

// The key points into the node itself. It holds only while the node's page stays pinned and the
// entry is neither moved nor overwritten, so a key needed for longer has to be copied first.
CmsKey EntryKey(const SmsIndexEntry1* e) {
    return CmsKey{e->KeyLength, e->KeyBytes()};
}

CmsRow EntryRow(const SmsIndexEntry1* e) {
    return CmsRow(e->KeyBytes(), e->KeyLength, e->DataBytes(), e->DataLength);
}

// A fresh child node behind a new page's bucket.
SmsIndexHeader1* InitChildBucket(uint8_t* bucket, uint32_t pageSize, uint8_t level, uint8_t flags) {
    // The bucket starts with an 8-byte head: the node's offset (8) in the first four bytes, then
    // four zero bytes. The node's end is counted from the node and not from the page, which is why
    // the child node offset is taken off the page size.
    uint32_t offset = 8;
    std::memcpy(bucket, &offset, 4);
    std::memset(bucket + 4, 0, 4);
    auto* node = reinterpret_cast<SmsIndexHeader1*>(bucket + offset);
    node->InitEmpty(pageSize - kRefs1ChildNodeOffset, level, flags);
    return node;
}

// Counts one more undo hold on the page. It goes with storing the page in a record's Pages slot,
// so that the page outlives the pin that the caller drops soon after. Null is accepted and does
// nothing.
void HoldPage(SmsPage1* page) {
    if (page != nullptr) {
        ++page->UndoHolds;
    }
}

// Closes a forced action keeping its records in the enclosing one.
void CloseActionKeepingRecords(CmsTrCtx1* ctx, const SmsTopLevelAction1& action) {
    // Only the nesting depth and the two fill marks go back to their former values; the undo
    // records are left where they are. An abort of the enclosing action or of the transaction
    // therefore still undoes the work. The depth test keeps the counter from wrapping below zero.
    if (action.Nested != 0 && ctx->TopLevelDepth != 0) {
        --ctx->TopLevelDepth;
    }
    ctx->AcquiredFillMark = action.AcquiredMark;
    ctx->ActiveInFillMark = action.ActiveInMark;
}

// A lookup stack and a row from the context, given back on every path.
class CPooled {
public:
    // The arrays take four stacks and four rows. The largest users in this file are AddToIndex
    // with one stack and three rows, and TryToCollapseFromPage with two stacks and one row. A
    // method that needs more must raise the array sizes first.
    explicit CPooled(CmsTrCtx1* ctx) : m_ctx(ctx) {}
    ~CPooled() {
        // Each stack is cleaned up before it is pushed back to the context, so the methods below
        // can return from the middle of their work without releasing the stack themselves.
        for (uint32_t i = 0; i < m_stackCount; ++i) {
            CmsBPlusTable1::CleanupLookupStack(m_ctx, m_stacks[i], true);
            m_ctx->PushLookupStack(m_stacks[i]);
        }
        for (uint32_t i = 0; i < m_rowCount; ++i) {
            m_ctx->PushRow(m_rows[i]);
        }
    }
    Result Stack(SmsLookupStack1** out) {
        Result st = m_ctx->PopLookupStack(out);
        // A pop that reports success but yields no stack is turned into a no-memory error, so
        // callers need to test only the result. Row does the same.
        if (st != api::kOk || *out == nullptr) {
            return st != api::kOk ? st : api::kErrNoMemory;
        }
        (*out)->Clear();
        m_stacks[m_stackCount++] = *out;
        return api::kOk;
    }
    Result Row(CmsRowWithBuffer** out) {
        Result st = m_ctx->PopRow(out);
        if (st != api::kOk || *out == nullptr) {
            return st != api::kOk ? st : api::kErrNoMemory;
        }
        m_rows[m_rowCount++] = *out;
        return api::kOk;
    }

private:
    CmsTrCtx1* m_ctx;
    SmsLookupStack1* m_stacks[4] = {};
    uint32_t m_stackCount = 0;
    CmsRowWithBuffer* m_rows[4] = {};
    uint32_t m_rowCount = 0;
};

}  // namespace

// Tells whether deletes leave the collapse for later. If true, DeleteFromIndexInternal does not
// collapse and sparse pages wait for TryToCollapseTree. If false, as for allocator tables and for
// a container with the delete flag, the collapse is tried right after each delete.
bool CmsBPlusTable1::IsDelayCollapseTree() const {
    if ((m_tableFlags & kRefs1BtAllocatorTable) != 0) {
        return false;
    }
    return m_container == nullptr || (m_container->GetFlags() & kContainerDeleteFlag) == 0;
}

void CmsBPlusTable1::MmsMarkIndexEntryDeleted(SmsIndexHeader1* node, SmsIndexEntry1* entry,
                                              uint32_t position) {
    Refs1NodeMarkDeleted(node, entry, position);
}

// Overwrites the entry the stack points to, without changing its size. Each copy is cut to the
// shorter of the two lengths: a 24-byte value put into an entry with 16 data bytes writes 16, and
// an 8-byte value leaves the last 8 bytes as they were. No undo record is made here, so that is
// the caller's part.
void CmsBPlusTable1::UpdateSimple(const CmsRow* row, SmsLookupStack1* stack, bool withKey) {
    SmsIndexEntry1* e = stack->Entry;
    if (e == nullptr) {
        return;
    }
    if (withKey) {
        CopyBytes(e->KeyBytes(), row->Key.Data,
                  row->Key.Length < e->KeyLength ? row->Key.Length : e->KeyLength);
    }
    CopyBytes(e->DataBytes(), row->Value,
              row->ValueLength < e->DataLength ? row->ValueLength : e->DataLength);
}

// Puts the row into the stack's node at the stack's position and leaves stack->Entry on the new
// entry. It makes no undo record: AddToIndex adds one for the entry, and a bucket split runs under
// its own record.
Result CmsBPlusTable1::InsertSimple(CmsTrCtx1* ctx, const CmsRow* row, SmsLookupStack1* stack,
                                    uint32_t zeroTail, SmsQuickIndex1* quickIndex) {
    uint32_t length = RowEntrySize(*row);
    bool compacted = false;
    SmsIndexEntry1* e = Refs1NodeMakeRoom(stack->Node, stack->Position, length, &compacted);
    if (compacted) {
        CFileSystemRefs1::MarkPageChange(stack->Page, nullptr, kChangeCompacted);
    }
    // Callers come here after checking the free space or after splitting the node, so a lack of
    // room means that the node's own space accounting is wrong and is reported as corruption.
    if (e == nullptr) {
        return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
    }
    e->MmsInitializeIndexEntry(*row, 0, zeroTail);
    stack->Entry = e;
    if (quickIndex != nullptr) {
        GenerateQuickIndex(ctx, stack, e, quickIndex);
    }
    return api::kOk;
}

// The reverse of PushIndexRoot: the root is emptied in place, drops one level and takes over the
// child's entries. With height 1 the new level is 0, so the index flag goes too and the root
// becomes a leaf. The child's entries must fit; TryToCollapseFromPage first checks that they take
// at most 80 percent of the root's entry space.
void CmsBPlusTable1::PopIndexRoot(SmsIndexHeader1* root, const SmsIndexHeader1* child) {
    uint8_t level = uint8_t(m_height == 0 ? 0 : m_height - 1);
    root->InitEmpty(root->NodeEnd, level,
                    uint8_t(kRefs1NodeRoot | (level != 0 ? kRefs1NodeIndex : 0)));
    Refs1NodeAppend(root, child, 0, child->SlotCount);
    m_height = level;
}

// Makes the tree one level higher while the root keeps its place: its entries move to a child node
// and the root is left with a single reference to it. With a null newNode the child page is
// allocated here and an undo record is written. Otherwise the caller supplies node and address,
// and no record is made. A leaf root with 30 rows becomes a level 1 root over one leaf with those
// 30 rows.
Result CmsBPlusTable1::PushIndexRoot(CmsTrCtx1* ctx, SmsIndexHeader1* root, SmsLookupStack1* stack,
                                     SmsIndexHeader1* newNode, uint64_t newPageAddress) {
    if ((ctx->Flags & kCtxNoRootPush) != 0) {
        return REFS_ERROR(ctx->Log(), api::kNtInternalError, kSource);
    }
    uint32_t pageSize = m_propertyDef->PageSize != 0 ? m_propertyDef->PageSize : kRefs1BlockSize;
    uint64_t childLcn = newPageAddress;
    if (newNode == nullptr) {
        // The record is obtained before the root's entries are touched, so a lack of memory leaves
        // the tree as it was.
        SmsUndoRecord1* record = AllocateUndo(ctx, kRefs1UndoPushRoot, 0, 0);
        if (record == nullptr) {
            return REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
        }
        CFileSystemRefs1::MarkPageChange(stack->Page, nullptr, kChangeRootPushed);
        uint8_t* bucket = nullptr;
        uint8_t* previousBucket = nullptr;
        SmsPage1* page = nullptr;
        SmsPage1* previousPage = nullptr;
        Result st =
            m_container->PrepareWriteChild(ctx, this, childLcn, pageSize, nullptr, &bucket,
                                           &previousBucket, kChildPin, &page, &previousPage);
        if (st != api::kOk) {
            FreeUndo(record);
            return st;
        }
        // The preparation can also hand back a pinned previous page. Its pin is dropped only if it
        // is a different page, because otherwise the one pin still needed for the new page would
        // go.
        if (previousPage != nullptr && previousPage != page) {
            previousPage->Unpin(ctx, 3);
        }
        FormatUndoRecord(ctx, record, stack, nullptr);
        // AllocateUndo can return a marker in place of a real record. FormatUndoRecord takes
        // either, but the fields of a marker must not be written, hence this test before each
        // direct access to a record in this file.
        if (!IsRefs1UndoMarker(record)) {
            // Formatting may already have put a page from the stack into slot 1. That page is
            // released before the new child takes the slot, or its hold would be lost.
            if (record->Pages[1] != nullptr) {
                ctx->ReleaseUndoPage(record, 1);
            }
            record->Pages[1] = page;
            HoldPage(page);
            record->MarkKind[0] = 3;
            record->MarkKind[1] = kRefs1MarkUpdate;
        }
        ++m_pageCount;
        newNode = InitChildBucket(bucket, pageSize, root->Level,
                                  uint8_t(root->NodeFlags & ~kRefs1NodeRoot));
        // The level is kept on the page record as well. The collapse code reads it there to pick
        // out leaf pages without opening the node.
        page->LevelMark = root->Level;
        if (!Refs1NodeAppend(newNode, root, 0, root->SlotCount)) {
            page->Unpin(ctx, 3);
            return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
        }
        // The record holds the page; the pin of the preparation goes.
        page->Unpin(ctx, 3);
    } else {
        // The caller's node is emptied and then filled from the root, exactly as a newly allocated
        // child would be. The root flag is masked out because only the node that stays in place
        // remains the root.
        newNode->InitEmpty(pageSize - kRefs1ChildNodeOffset, root->Level,
                           uint8_t(root->NodeFlags & ~kRefs1NodeRoot));
        if (!Refs1NodeAppend(newNode, root, 0, root->SlotCount)) {
            return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
        }
    }
    uint8_t level = uint8_t(root->Level + 1);
    // Unlike a bare 16-byte reference, the root's keeps room for the child's
    // checksum, as every separator's does: the tree update writes it there.
    SmsChecksumBlob blob{};
    if (const SmsChecksumOps* ops = ChecksumOpsOf(m_childChecksumKind); ops != nullptr) {
        ops->InitChecksumBlob(kRefs1BlockSize, &blob);
    }
    // This wipes the root's old entries, so it has to come after they were copied to the child.
    // The height follows the root's level in the same step, as later searches count levels up to
    // m_height.
    Refs1InitRootWithChild(root, level, childLcn, blob);
    m_height = level;
    return api::kOk;
}

// Splits a full node that is not the root and inserts the row into the proper half. The separator
// comes back with the lower half's address as its value, and newPageAddress gets the upper half's.
// The parent is not touched: AddToIndex must point the existing parent entry at the upper half and
// insert the separator in front of it.
Result CmsBPlusTable1::InsertWithBucketSplit(CmsTrCtx1* ctx, const CmsRow* row,
                                             uint32_t splitPercent, SmsLookupStack1* stack,
                                             CmsRowWithBuffer* separator, uint64_t* newPageAddress,
                                             uint32_t zeroTail, SmsQuickIndex1* quickIndex) {
    // The node as it was before this transaction's copy, or the writable
    // node itself when its page was writable already (or is dropped whole).
    bool twoNewPages =
        stack->Page == stack->OldPage || (m_tableFlags & kRefs1BtAllocatorTable) != 0;
    SmsIndexHeader1* source =
        twoNewPages || stack->OldNode == nullptr ? stack->Node : stack->OldNode;
    uint32_t pageSize = m_propertyDef->PageSize != 0 ? m_propertyDef->PageSize : kRefs1BlockSize;
    uint32_t nodeEnd = pageSize - kRefs1ChildNodeOffset;
    uint32_t length = RowEntrySize(*row);
    uint32_t position = stack->Position;
    // A position equal to the slot count is valid and means appending behind the last entry. An
    // empty node has nothing to divide, and the key lookups below would read entries that do not
    // exist.
    if (position > source->SlotCount || source->SlotCount == 0) {
        return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
    }

    SmsUndoRecord1* record = AllocateUndo(ctx, kRefs1UndoBucketSplit, 0, 0);
    if (record == nullptr) {
        return REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
    }
    SmsTopLevelAction1 action{};
    // Everything from here runs in a forced action, so a failure at any step can be rolled back as
    // a unit by the abort at the end.
    ctx->BeginTopLevelAction(&action, true);

    SmsPage1* upperPage = nullptr;
    SmsPage1* lowerNewPage = nullptr;
    SmsPage1* toDelete = nullptr;
    bool supersededOnly = false;
    SmsIndexHeader1* upper = nullptr;
    SmsIndexHeader1* lower = nullptr;
    Result st = api::kOk;
    do {
        uint64_t upperLcn = 0;
        uint8_t* bucket = nullptr;
        uint8_t* previousBucket = nullptr;
        SmsPage1* previous = nullptr;
        st = m_container->PrepareWriteChild(ctx, this, upperLcn, pageSize, nullptr, &bucket,
                                            &previousBucket, kChildPin, &upperPage, &previous);
        if (st != api::kOk) {
            upperPage = nullptr;
            break;
        }
        if (previous != nullptr && previous != upperPage) {
            previous->Unpin(ctx, 3);
        }
        upper = InitChildBucket(bucket, pageSize, source->Level, source->NodeFlags);

        if (twoNewPages) {
            // The node was already writable: the halves go to two new pages
            // and the writable page is dropped.
            uint64_t lowerLcn = 0;
            st = m_container->PrepareWriteChild(ctx, this, lowerLcn, pageSize, nullptr, &bucket,
                                                &previousBucket, kChildPin, &lowerNewPage,
                                                &previous);
            if (st != api::kOk) {
                lowerNewPage = nullptr;
                break;
            }
            if (previous != nullptr && previous != lowerNewPage) {
                previous->Unpin(ctx, 3);
            }
            lower = InitChildBucket(bucket, pageSize, source->Level, source->NodeFlags);
            toDelete = stack->Page;
            // The stack's old page loses its pin before the field is overwritten. The writable
            // page then becomes the old page and the new lower page the current one, which is the
            // pair that FormatUndoRecord finds in the stack.
            if (stack->OldPage != nullptr && stack->OldPage != stack->Page) {
                stack->OldPage->Unpin(ctx, 3);
            }
            stack->OldPage = toDelete;
            stack->Page = lowerNewPage;
            stack->Node = lower;
            stack->PageAddress = lowerNewPage->Lcn;
            lowerNewPage->LevelMark = source->Level;
        } else {
            // The copy-on-write copy of the node takes the lower half. The
            // page it was copied from is superseded by that copy and goes when
            // the copy is written; marking it deleted as well would make the
            // tree update drop the copy, the lower half, with it.
            CFileSystemRefs1::MarkPageChange(stack->Page, stack->OldPage, kChangeRebuilt);
            lower = stack->Node;
            supersededOnly = true;
            stack->PageAddress = stack->Page->Lcn;
        }
        // The page count rises twice and falls once below, because a split adds one page in both
        // cases: either two new pages replace one, or one new page joins the copy. A tree of 10
        // pages goes to 11, 12 and back to 11.
        ++m_pageCount;

        FormatUndoRecord(ctx, record, stack, nullptr);
        ++m_pageCount;
        if (!IsRefs1UndoMarker(record)) {
            record->Pages[2] = upperPage;
            HoldPage(upperPage);
        }
        upperPage->LevelMark = source->Level;
        *newPageAddress = upperPage->Lcn;

        // The split index counts the source's entries with the new row already among them, and
        // names the last item of the lower half. With 10 entries and position 4, item 4 is the new
        // row and item 5 is source entry 4.
        uint32_t split = Refs1SplitPoint(source, position, length, splitPercent);
        auto itemKey = [&](uint32_t item) -> CmsKey {
            if (item == position) {
                return row->Key;
            }
            return EntryKey(source->EntryAt(item < position ? item : item - 1));
        };
        CmsKey left = itemKey(split);
        CmsKey right = itemKey(split + 1);
        // In an index node the last key of the lower half serves as the separator unchanged. In a
        // leaf the key rule of the table builds a director key from the two keys on either side of
        // the cut.
        if (source->IsIndex()) {
            st = separator->NewLength(SmsIndexEntry1::kFixedSize + Refs1Align8(left.Length), 16,
                                      left.Length, SmsIndexEntry1::kFixedSize);
            if (st != api::kOk) {
                break;
            }
            CopyBytes(separator->KeyBuffer(), left.Data, left.Length);
        } else {
            uint32_t rule = (m_propertyDef->PropertyFlags & kDefMetaKeys) != 0
                                ? kMetaKeyRule
                                : m_propertyDef->KeyType;
            if (rule >= kRefs1KeyRuleCount ||
                CmsKeyRules1::KeyRuleTable[rule].CreateDirectorKey == nullptr) {
                st = REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
                break;
            }
            st = CmsKeyRules1::KeyRuleTable[rule].CreateDirectorKey(ctx, this, separator, left,
                                                                    right);
            if (st != api::kOk) {
                break;
            }
        }
        // Both branches above have set PageAddress to the page of the lower half. The separator's
        // 16-byte value holds that address in its first 8 bytes and zeros behind it.
        uint64_t lowerAddress = stack->PageAddress;
        std::memset(separator->ValueBuffer(), 0, 16);
        std::memcpy(separator->ValueBuffer(), &lowerAddress, 8);

        // The number of source entries that go to the lower half, without the new row. With split
        // 5 and position 4 the row is in the lower half, so 5 entries go with it. With split 5 and
        // position 8 the row is in the upper half: 6 entries go to the lower one and the row lands
        // at upper position 8 - 6 = 2.
        uint32_t lowerCount = position <= split ? split : split + 1;
        // Copy the halves; `source` may be the node of the page deleted below
        // but stays pinned until then.
        if (lower == source) {
            // The next step empties the lower node. If it were also the source, the entries would
            // be gone before they could be copied.
            st = REFS_ERROR(ctx->Log(), api::kNtInternalError, kSource);
            break;
        }
        lower->InitEmpty(nodeEnd, source->Level, source->NodeFlags);
        if (!Refs1NodeAppend(lower, source, 0, lowerCount) ||
            !Refs1NodeAppend(upper, source, lowerCount, source->SlotCount - lowerCount)) {
            st = REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
            break;
        }
        if (position <= split) {
            stack->Position = position;
            st = InsertSimple(ctx, row, stack, zeroTail, quickIndex);
        } else {
            // InsertSimple works on whatever node the stack names, so the stack points to the
            // upper half for this one call. It is then set back to the lower half, and Entry is
            // cleared because the new entry does not belong to the node the stack names again.
            SmsPage1* savedPage = stack->Page;
            SmsIndexHeader1* savedNode = stack->Node;
            stack->Page = upperPage;
            stack->Node = upper;
            stack->Position = position - lowerCount;
            st = InsertSimple(ctx, row, stack, zeroTail, quickIndex);
            stack->Page = savedPage;
            stack->Node = savedNode;
            stack->Entry = nullptr;
        }
        if (st != api::kOk) {
            break;
        }
        // The last entry of an index node carries the end flag. The source's flagged entry went to
        // the upper half with the rest, so the last entry of the lower half gets the flag here.
        if (lower->IsIndex() && lower->SlotCount != 0) {
            SmsIndexEntry1* last = lower->EntryAt(lower->SlotCount - 1);
            last->Flags |= kRefs1EntryEnd;
        }
        if (toDelete != nullptr) {
            st = m_container->DeleteChild(ctx, toDelete);
            if (st != api::kOk) {
                break;
            }
            CFileSystemRefs1::MarkPageChange(toDelete, nullptr, kChangeDeleted);
            --m_pageCount;
        } else if (supersededOnly) {
            --m_pageCount;
        }
        // Reached only after the steps above have succeeded. The kind is set this late so that a
        // split that broke off earlier does not have the old page recorded as deleted.
        if (!IsRefs1UndoMarker(record)) {
            record->MarkKind[0] = kRefs1MarkDeleted;
        }
    } while (false);

    if (upperPage != nullptr) {
        // The record holds the upper page from here on.
        upperPage->Unpin(ctx, 3);
    }
    if (st == api::kOk) {
        // The split's records now belong to the enclosing action, or to the transaction if there
        // is none, and an abort there still undoes the split.
        CloseActionKeepingRecords(ctx, action);
        return api::kOk;
    }
    ctx->AbortTopLevelAction(&action);
    return st;
}

// Inserts a new row. The leaf is searched first, range directors are raised if needed, and then
// the loop works upwards from level 0, splitting full nodes until a node has room for what it has
// to take. The row count rises only on success. Rows allocated in advance are refused.
Result CmsBPlusTable1::AddToIndex(CmsTrCtx1* ctx, const CmsRow* row, uint32_t splitPercent,
                                  uint32_t zeroTail, SmsQuickIndex1* quickIndex,
                                  SmsPreAllocatedRow* preAllocated) {
    if (preAllocated != nullptr) {
        return REFS_ERROR(ctx->Log(), api::kNtInvalidParameter, kSource);
    }
    uint32_t length = RowEntrySize(*row);
    uint32_t maxRow = m_propertyDef->MaxRowSize;
    // The length compared is that of the whole entry, so the limit is widened by 16 bytes: with
    // MaxRowSize 1000 an entry of 1016 bytes passes and one of 1024 is refused. All ones means no
    // limit. The 64-bit sum cannot wrap.
    if (maxRow != 0xFFFFFFFFu && uint64_t(length) > uint64_t(maxRow) + 16) {
        return REFS_ERROR(ctx->Log(), api::kNtFileTooLarge, kSource);
    }
    CPooled pool(ctx);
    SmsLookupStack1* stack = nullptr;
    Result st = pool.Stack(&stack);
    if (st != api::kOk) {
        return REFS_ERROR(ctx->Log(), st, kSource);
    }
    st = EnterTree(ctx);
    if (st != api::kOk) {
        return st;
    }
    InitializeLookupStack(stack);
    bool found = false;
    st = FindFirstIndexEntry(ctx, &row->Key, stack, kRefs1FindWrite | kRefs1FindExact, 0, &found,
                             quickIndex);
    if (st != api::kOk) {
        return st;
    }
    // An existing key is an ordinary answer and not logged as an error. The row stored there is
    // left alone.
    if (found) {
        CleanupLookupStack(ctx, stack, false);
        return kNtRowExists;
    }

    // A range appended past its leaf's director raises the directors above.
    if ((m_propertyDef->PropertyFlags & kDefRangeKeys) != 0 && m_height != 0 &&
        row->Key.Length >= 16 && stack->Position >= stack->Node->SlotCount) {
        uint64_t start, count;
        std::memcpy(&start, row->Key.Data, 8);
        std::memcpy(&count, row->Key.Data + 8, 8);
        // A row that starts at 100 and covers 8 clusters ends at 107. If the director above the
        // leaf stands at 103, a search for 105 would go to the next leaf and miss the row, so the
        // director must rise to 107. A prefix of all ones is treated as having no upper limit.
        uint64_t lastCluster = start + count - 1;
        if (count != 0 && stack->KeyPrefix != ~uint64_t{0} && lastCluster > stack->KeyPrefix) {
            CmsRowWithBuffer* scratch = nullptr;
            st = pool.Row(&scratch);
            if (st != api::kOk) {
                return REFS_ERROR(ctx->Log(), st, kSource);
            }
            uint32_t rule = m_propertyDef->KeyType;
            // Each index level is searched anew from level 1 up to the root, because the same
            // director value can bound the path on several levels.
            for (uint32_t level = 1; level <= m_height; ++level) {
                CleanupLookupStack(ctx, stack, false);
                InitializeLookupStack(stack);
                st = FindFirstIndexEntry(ctx, &row->Key, stack, kRefs1FindWrite | kRefs1FindExact,
                                         uint8_t(level), &found, nullptr);
                if (st != api::kOk) {
                    return st;
                }
                stack->KeyPrefix = 0;
                SmsIndexEntry1* e = stack->Entry;
                // An end entry is not raised, but a level further up may still have an ordinary
                // director on this path, so the climb goes on.
                if (e == nullptr || e->IsEnd()) {
                    continue;
                }
                // If the key rule sees no need to adjust the director of this level, the climb
                // stops and the levels above keep their keys.
                if (rule >= kRefs1KeyRuleCount ||
                    CmsKeyRules1::KeyRuleTable[rule].AdjustDirectorKey == nullptr ||
                    !CmsKeyRules1::KeyRuleTable[rule].AdjustDirectorKey(this, scratch, EntryRow(e),
                                                                        row->Key)) {
                    break;
                }
                if (e->KeyLength < 8) {
                    return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
                }
                SmsUndoRecord1* record = AllocateUndo(ctx, kRefs1UndoRaiseDirector, e->Length, 0);
                if (record == nullptr) {
                    return REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
                }
                // The record is formed from the entry while it still has its old key. Writing the
                // new last cluster first would leave an abort nothing to restore.
                FormatUndoRecord(ctx, record, stack, e);
                std::memcpy(e->KeyBytes(), &lastCluster, 8);
            }
            // The climb has moved the stack to the index levels. The leaf is searched again so
            // that stack and quick index describe the insert position once more.
            CleanupLookupStack(ctx, stack, false);
            InitializeLookupStack(stack);
            st = FindFirstIndexEntry(ctx, &row->Key, stack, kRefs1FindWrite | kRefs1FindExact, 0,
                                     &found, quickIndex);
            if (st != api::kOk) {
                return st;
            }
        }
    }

    CmsRowWithBuffer* separator = nullptr;
    CmsRowWithBuffer* carried = nullptr;
    SmsTopLevelAction1 action{};
    bool actionBegun = false;
    bool split = false;
    const CmsRow* current = row;
    uint32_t level = 0;
    uint64_t pendingAddress = 0;
    const SmsChecksumOps* childOps = ChecksumOpsOf(m_childChecksumKind);
    // Each turn ends in one of three ways: the current row fits and the loop is done, a full root
    // is pushed down and the same level is tried again, or the node is split and the separator
    // becomes the current row one level up. A full leaf root thus takes three turns: push, split
    // at level 0, insert the separator at level 1.
    while (true) {
        SmsIndexHeader1* node = stack->Node;
        uint32_t need = RowEntrySize(*current);
        // The 4 bytes pay for the new entry's slot. With 100 bytes free an entry of 96 bytes fits,
        // while one of 104 leads to a split.
        if (node->FreeBytes >= need + 4) {
            SmsUndoRecord1* record = AllocateUndo(ctx, kRefs1UndoInsertEntry, need, 0);
            if (record == nullptr) {
                st = REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
                break;
            }
            st = InsertSimple(ctx, current, stack, level == 0 ? zeroTail : 0,
                              level == 0 ? quickIndex : nullptr);
            if (st != api::kOk) {
                // The record has not been formatted and so is not part of the transaction yet; it
                // has to be freed by hand. It is formatted only after the insert because it
                // describes the entry that the insert created.
                FreeUndo(record);
                break;
            }
            FormatUndoRecord(ctx, record, stack, stack->Entry);
            CleanupLookupStack(ctx, stack, false);
            break;
        }
        split = true;
        // One action covers all splits and root pushes of this insert, however many levels they
        // reach. Allocator tables and containers with the delete flag go without it.
        if (!actionBegun && (m_tableFlags & kRefs1BtAllocatorTable) == 0 &&
            (m_container->GetFlags() & kContainerDeleteFlag) == 0) {
            ctx->BeginTopLevelAction(&action, false);
            actionBegun = true;
        }
        // The root keeps its place and is therefore not split itself. Its entries move to a child
        // first, and the search that follows finds that child as the ordinary node of the same
        // level, which the next turn splits.
        if ((node->NodeFlags & kRefs1NodeRoot) != 0) {
            st = PushIndexRoot(ctx, node, stack, nullptr, 0);
            if (st != api::kOk) {
                break;
            }
            CleanupLookupStack(ctx, stack, false);
            InitializeLookupStack(stack);
            st = FindFirstIndexEntry(ctx, &current->Key, stack, kRefs1FindWrite | kRefs1FindExact,
                                     uint8_t(level), &found, nullptr);
            if (st != api::kOk) {
                break;
            }
            continue;
        }
        // Both rows are taken at the first split and used again for each further level, so an
        // insert draws at most these two however high it climbs.
        if (separator == nullptr) {
            st = pool.Row(&separator);
            if (st == api::kOk) {
                st = pool.Row(&carried);
            }
            if (st != api::kOk) {
                st = REFS_ERROR(ctx->Log(), st, kSource);
                break;
            }
        }
        SmsPage1* extraHold = nullptr;
        if (level != 0 && stack->OldPage != stack->Page) {
            // Above the leaves the split reads the node as changed by this
            // insert.
            if (stack->OldPage != nullptr) {
                stack->OldPage->Unpin(ctx, 3);
            }
            // With the same page as old and current one, InsertWithBucketSplit copies from the
            // current node into two new pages. The older copy would lack the child address written
            // into this node at the end of the previous turn, and the upper half from below would
            // be lost from the tree.
            stack->OldPage = stack->Page;
            stack->OldNode = stack->Node;
            HoldPage(stack->Page);
            extraHold = stack->Page;
        }
        uint64_t newAddress = 0;
        // The current row may be the carried separator: split from a copy.
        st = InsertWithBucketSplit(ctx, current, splitPercent, stack, separator, &newAddress,
                                   level == 0 ? zeroTail : 0, level == 0 ? quickIndex : nullptr);
        // While the stack still names the page twice the hold pays for the
        // second release.
        if (extraHold != nullptr && (stack->OldPage != extraHold || stack->Page != extraHold) &&
            extraHold->UndoHolds != 0) {
            --extraHold->UndoHolds;
        }
        if (st != api::kOk) {
            break;
        }
        // The separator's child reference gets room for the child checksum.
        SmsChecksumBlob blob{};
        if (childOps != nullptr) {
            childOps->InitChecksumBlob(kRefs1BlockSize, &blob);
        }
        uint32_t checksumRoom = Refs1Align8(blob.ChecksumLength);
        st = carried->NewLength(separator->Row, checksumRoom, 0);
        if (st != api::kOk) {
            st = REFS_ERROR(ctx->Log(), st, kSource);
            break;
        }
        // The carried value has the lower page's address in its first 8 bytes and the checksum
        // blob from offset 8 on. The room behind stays zero until the checksum is known.
        CopyBytes(carried->KeyBuffer(), separator->Row.Key.Data, separator->Row.Key.Length);
        std::memset(carried->ValueBuffer(), 0, carried->Row.ValueLength);
        std::memcpy(carried->ValueBuffer(), separator->Row.Value, 8);
        std::memcpy(carried->ValueBuffer() + 8, &blob, sizeof(blob));
        // The carried copy goes up; the separator buffer is free again for a
        // split one level up.
        current = &carried->Row;
        ++level;
        pendingAddress = newAddress;

        CleanupLookupStack(ctx, stack, false);
        InitializeLookupStack(stack);
        st = FindFirstIndexEntry(ctx, &current->Key, stack, kRefs1FindWrite | kRefs1FindExact,
                                 uint8_t(level), &found, nullptr);
        if (st != api::kOk) {
            break;
        }
        // The entry found here still refers to the node that was split. It is redirected to the
        // upper half, and the next turn inserts the separator for the lower half in front of it.
        // An entry 50 for page P becomes 50 for the upper page, with, say, 25 for the lower page
        // before it.
        if (pendingAddress != 0) {
            SmsIndexEntry1* e = stack->Entry;
            if (e == nullptr || e->DataLength < 8) {
                st = REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
                break;
            }
            SmsUndoRecord1* record = AllocateUndo(ctx, kRefs1UndoUpdateEntry, e->Length, 0);
            if (record == nullptr) {
                st = REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
                break;
            }
            FormatUndoRecord(ctx, record, stack, e);
            std::memcpy(e->DataBytes(), &pendingAddress, 8);
            pendingAddress = 0;
        }
    }

    // After a split the row went in inside it; a record of its own lets an
    // abort take it out again (and keeps the row count right) whether or not
    // the split ran in an action of its own.
    if (split && st == api::kOk) {
        // The splits have moved entries between pages and the stack may stand on an index level,
        // so the row is searched for again. If it is not found after a successful split, the tree
        // is inconsistent.
        CleanupLookupStack(ctx, stack, false);
        InitializeLookupStack(stack);
        st = FindFirstIndexEntry(ctx, &row->Key, stack, kRefs1FindWrite | kRefs1FindExact, 0,
                                 &found, nullptr);
        if (st == api::kOk && (!found || stack->Entry == nullptr)) {
            st = REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
        }
    }
    if (actionBegun) {
        if (st != api::kOk) {
            ctx->AbortTopLevelAction(&action);
            return st;
        }
        // The split stays; the row alone goes with an abort.
        ctx->CommitTopLevelAction(&action);
    }
    if (split && st == api::kOk) {
        // This record is made after the action was committed and so lies outside it. Made earlier,
        // it would be tied to the split and not to the row.
        SmsUndoRecord1* record = AllocateUndo(ctx, kRefs1UndoInsertEntry, stack->Entry->Length, 0);
        if (record == nullptr) {
            // Without a record an abort could not remove the row, so it is taken out at once and
            // the split stays behind without it.
            Refs1NodeMarkDeleted(stack->Node, stack->Entry, stack->Position);
            return REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
        }
        FormatUndoRecord(ctx, record, stack, stack->Entry);
        if (!IsRefs1UndoMarker(record)) {
            record->MarkKind[0] = 3;
            record->MarkKind[1] = 3;
        }
        CleanupLookupStack(ctx, stack, false);
    }
    if (st == api::kOk) {
        ++m_rowCount;
    }
    return st;
}

// Removes the entry at the stack's position and records it for undo. The row count is left to the
// caller, since entries of index nodes are deleted through here too. Position and Entry of the
// stack may be moved to the neighbouring slot.
Result CmsBPlusTable1::DeleteIndexEntry(CmsTrCtx1* ctx, SmsLookupStack1* stack, bool forced) {
    SmsIndexHeader1* node = stack->Node;
    uint32_t position = stack->Position;
    if (node == nullptr || position >= node->SlotCount) {
        return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
    }
    bool swapped = false;
    bool onlyEntry = false;
    // An index node must keep its end entry, so deleting the last child swaps the child data with
    // the entry before it. From 10 to A, 20 to B, end to C, deleting C gives 20 to C and end to B.
    // Slot 1 is then removed, leaving 10 to A and end to B.
    if (node->IsIndex() && position == node->SlotCount - 1) {
        if (node->SlotCount >= 2) {
            // The end entry stays last and takes the surviving child.
            Result st = ctx->SwapDirectorData(node->EntryAt(position - 1), node->EntryAt(position));
            if (st != api::kOk) {
                return st;
            }
            swapped = true;
            position -= 1;
            stack->Position = position;
        } else {
            onlyEntry = true;
        }
    }
    SmsIndexEntry1* entry = node->EntryAt(position);
    stack->Entry = entry;
    bool immediate = forced || (m_tableFlags & kRefs1BtAllocatorTable) != 0 ||
                     (m_container->GetFlags() & kContainerDeleteFlag) != 0;
    SmsUndoRecord1* record = AllocateUndo(
        ctx, immediate ? kRefs1UndoDeleteEntryForced : kRefs1UndoDeleteEntry, entry->Length, 0);
    if (record == nullptr) {
        // Position already names the left entry of the pair, so swapping it with the one behind it
        // restores the node exactly.
        if (swapped) {
            ctx->SwapDirectorData(node->EntryAt(position), node->EntryAt(position + 1));
        }
        return REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
    }
    bool real = !IsRefs1UndoMarker(record);
    if (swapped && real) {
        record->UndoFlags |= kRefs1UndoDirectorSwap;
    }
    // With its only child gone the index node is empty. SavedLevel keeps the old height if the
    // node was the root, for instance 2, and 0 if the height did not change. An index root is at
    // level 1 or higher, so the two cases cannot be confused.
    if (onlyEntry) {
        if (real) {
            record->SavedLevel = 0;
        }
        if (node->Level == m_height) {
            // The tree becomes an empty leaf root.
            if (real) {
                record->SavedLevel = uint8_t(m_height);
            }
            m_height = 0;
            node->Level = 0;
            node->NodeFlags &= uint8_t(~kRefs1NodeIndex);
        }
        if (real) {
            record->UndoFlags |= kRefs1UndoDirectorSwap;
        }
    }
    // The record must be formed while the entry is still in its slot; the next call takes it out
    // of the node.
    FormatUndoRecord(ctx, record, stack, entry);
    Refs1NodeMarkDeleted(node, entry, position);
    return api::kOk;
}

Result CmsBPlusTable1::DeleteFromIndexInternal(CmsTrCtx1* ctx, const CmsKey* key, uint32_t flags,
                                               uint32_t level) {
    CPooled pool(ctx);
    SmsLookupStack1* stack = nullptr;
    Result st = pool.Stack(&stack);
    if (st != api::kOk) {
        return REFS_ERROR(ctx->Log(), st, kSource);
    }
    st = EnterTree(ctx);
    if (st != api::kOk) {
        return st;
    }
    bool found = false;
    st = FindFirstIndexEntry(ctx, key, stack, flags | kRefs1FindWrite, uint8_t(level), &found,
                             nullptr);
    if (st != api::kOk) {
        return st;
    }
    // At level 0 a missing key means there is no such row, which is a normal result. On higher
    // levels the search yields the entry on the key's path, and no exact match is asked for.
    if (level == 0 && !found) {
        return api::kNtNotFound;
    }
    st = DeleteIndexEntry(ctx, stack, false);
    if (st == api::kOk) {
        // The row is already gone at this point and a tree with sparse pages is still correct, so
        // the result of the collapse is ignored. It is not tried at all when the context runs
        // without undo.
        if (!IsDelayCollapseTree() && (ctx->Flags & kRefs1CtxNoUndo) == 0) {
            (void)TryToCollapseFromPage(ctx, stack->Page);
        }
        // Only leaf entries are rows; an index entry removed on a higher level leaves the count
        // alone. The zero test keeps the counter from wrapping.
        if (level == 0 && m_rowCount != 0) {
            --m_rowCount;
        }
    }
    return st;
}

Result CmsBPlusTable1::DeleteFromIndex(CmsTrCtx1* ctx, const CmsKey* key, uint32_t flags) {
    return DeleteFromIndexInternal(ctx, key, flags | kRefs1FindExact, 0);
}

// A new value of the same length is written over the old one. Any other length takes a delete
// followed by an insert, each with its own undo record, and the row count ends where it began. A
// missing row is reported and not inserted.
Result CmsBPlusTable1::UpdateInIndex(CmsTrCtx1* ctx, const CmsRow* row) {
    {
        // The inner block gives the stack back to the context before the slower path starts, as
        // DeleteFromIndex and AddToIndex each take their own.
        CPooled pool(ctx);
        SmsLookupStack1* stack = nullptr;
        Result st = pool.Stack(&stack);
        if (st != api::kOk) {
            return REFS_ERROR(ctx->Log(), st, kSource);
        }
        st = EnterTree(ctx);
        if (st != api::kOk) {
            return st;
        }
        bool found = false;
        st = FindFirstIndexEntry(ctx, &row->Key, stack, kRefs1FindWrite | kRefs1FindExact, 0,
                                 &found, nullptr);
        if (st != api::kOk) {
            return st;
        }
        if (!found || stack->Entry == nullptr) {
            return api::kNtNotFound;
        }
        SmsIndexEntry1* e = stack->Entry;
        if (e->DataLength == row->ValueLength) {
            SmsUndoRecord1* record = AllocateUndo(ctx, kRefs1UndoUpdateEntry, e->Length, 0);
            if (record == nullptr) {
                return REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
            }
            FormatUndoRecord(ctx, record, stack, e);
            if (row->ValueLength != 0) {
                // memmove is used because the caller's value may overlap the entry's bytes, for
                // example when it was read from this very page.
                std::memmove(e->DataBytes(), row->Value, row->ValueLength);
            }
            CleanupLookupStack(ctx, stack, false);
            return api::kOk;
        }
        CleanupLookupStack(ctx, stack, false);
    }
    Result st = DeleteFromIndex(ctx, &row->Key, 0);
    if (st != api::kOk) {
        return st;
    }
    return AddToIndex(ctx, row, 50, 0, nullptr, nullptr);
}

// Joins the stack's node with its left or right sibling in a new page and drops both old pages.
// The parent is only read: TryToCollapseFromPage must afterwards redirect one parent entry to
// stack->PageAddress and delete the other. A missing sibling and a pair that is too large are
// ordinary answers with codes of their own.
Result CmsBPlusTable1::AttemptSiblingMerge(CmsTrCtx1* ctx, const CmsKey* key,
                                           SmsLookupStack1* stack, bool toRight,
                                           uint32_t* rootCapacity) {
    *rootCapacity = 0;
    SmsIndexHeader1* node = stack->Node;
    uint8_t level = node->Level;
    uint32_t pageSize = m_propertyDef->PageSize != 0 ? m_propertyDef->PageSize : kRefs1BlockSize;
    uint32_t nodeEnd = pageSize - kRefs1ChildNodeOffset;

    CPooled pool(ctx);
    SmsLookupStack1* parent = nullptr;
    CmsRowWithBuffer* keyRow = nullptr;
    Result st = pool.Stack(&parent);
    if (st == api::kOk) {
        st = pool.Row(&keyRow);
    }
    if (st != api::kOk) {
        return REFS_ERROR(ctx->Log(), st, kSource);
    }

    SmsTopLevelAction1 action{};
    ctx->BeginTopLevelAction(&action, true);
    SmsUndoRecord1* record = nullptr;
    SmsPage1* mergedPage = nullptr;
    SmsIndexHeader1* merged = nullptr;
    uint64_t mergedLcn = 0;
    ResrvUndo1 reservation{};
    bool reserved = false;
    uint8_t childRef[kRefs1ChildRefHead + 64];

    // The first pass only checks that a merge is possible and gets the undo record and the new
    // page. As preparing a page lies in between, the second pass looks up parent and sibling again
    // and tests them anew before it merges.
    for (int pass = 0; pass < 2 && st == api::kOk; ++pass) {
        bool second = pass == 1;
        CleanupLookupStack(ctx, parent, false);
        InitializeLookupStack(parent);
        bool found = false;
        st = FindFirstIndexEntry(ctx, key, parent, kRefs1FindExact, uint8_t(level + 1), &found,
                                 nullptr);
        if (st != api::kOk) {
            break;
        }
        SmsIndexHeader1* p = parent->Node;
        uint32_t b = parent->Position;
        if (p == nullptr || b >= p->SlotCount) {
            st = REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
            break;
        }
        bool hasSibling = toRight ? b + 1 < p->SlotCount : b > 0;
        if (!hasSibling) {
            // The node is the only child of the root. The root's whole entry space is reported so
            // that the caller can judge whether the child's entries fit into the root itself.
            if (p->SlotCount == 1 && p->Level == m_height) {
                *rootCapacity = p->NodeEnd - p->EntryStart;
            }
            st = api::kNtNoSibling;
            break;
        }
        uint32_t siblingSlot = toRight ? b + 1 : b - 1;
        const SmsIndexEntry1* siblingEntry = p->EntryAt(siblingSlot);
        // The length is computed from the stored checksum blob, so it is checked against both the
        // local buffer and the entry before the copy. The copy is needed because the parent's
        // pages are released before the sibling is pinned.
        uint32_t refLength = kRefs1ChildRefHead + Refs1ChildBlobLength(siblingEntry->DataBytes());
        if (siblingEntry->DataLength < kRefs1ChildRefHead || refLength > sizeof(childRef) ||
            refLength > siblingEntry->DataLength) {
            st = REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
            break;
        }
        std::memcpy(childRef, siblingEntry->DataBytes(), refLength);
        uint32_t extra = 0;
        // The end entry of the left node lands in the middle of the merged node and there needs a
        // real key, which is the parent's key for the left node. With parent key 20, the nodes
        // (10, end) and (30, end) become (10, 20, 30, end). The key's length counts towards the
        // size test.
        if (node->IsIndex()) {
            const SmsIndexEntry1* leftEntry = p->EntryAt(toRight ? b : siblingSlot);
            CmsRow keyOnly(leftEntry->KeyBytes(), leftEntry->KeyLength, nullptr, 0);
            st = keyRow->NewLength(keyOnly, 0, 0);
            if (st != api::kOk) {
                break;
            }
            CopyBytes(keyRow->KeyBuffer(), leftEntry->KeyBytes(), leftEntry->KeyLength);
            extra = leftEntry->KeyLength;
        }
        CleanupLookupStack(ctx, parent, false);

        uint64_t siblingLcn = Refs1ChildPageAddress(childRef);
        uint8_t* bucket = nullptr;
        SmsPage1* siblingPage = nullptr;
        st = m_container->PinChild(ctx, this, siblingLcn, pageSize,
                                   reinterpret_cast<const SmsChecksumBlob*>(childRef + 8), &bucket,
                                   kChildPin | (second ? kChildPinQueue : 0), &siblingPage);
        if (st != api::kOk) {
            break;
        }
        SmsIndexHeader1* sibling = Refs1ChildPageNode(siblingPage);
        if (sibling == nullptr) {
            siblingPage->Unpin(ctx, 3);
            st = REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
            break;
        }
        const SmsIndexHeader1* leftNode = toRight ? node : sibling;
        const SmsIndexHeader1* rightNode = toRight ? sibling : node;
        // The extra key is part of the test, and the stage of the merge is passed in too. A pair
        // that does not fit is no failure: the caller goes on to try the other side.
        if (!Refs1MergeQualifies(leftNode, rightNode, extra, second)) {
            siblingPage->Unpin(ctx, 3);
            st = api::kNtBufferTooSmall;
            break;
        }
        if (!second) {
            siblingPage->Unpin(ctx, 3);
            record = AllocateUndo(ctx, kRefs1UndoMergeSiblings, sizeof(ResrvUndo1), 0);
            if (record == nullptr) {
                st = REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
                break;
            }
            uint8_t* previousBucket = nullptr;
            SmsPage1* previous = nullptr;
            st = m_container->PrepareWriteChild(ctx, this, mergedLcn, pageSize, nullptr, &bucket,
                                                &previousBucket, kChildPin, &mergedPage, &previous);
            if (st != api::kOk) {
                mergedPage = nullptr;
                break;
            }
            if (previous != nullptr && previous != mergedPage) {
                previous->Unpin(ctx, 3);
            }
            merged = InitChildBucket(bucket, pageSize, node->Level, node->NodeFlags);
            mergedPage->LevelMark = node->Level;
            continue;
        }

        // The merge itself.
        CmsAllocator* allocator = m_allocator;
        // Each of the two pages that has neither an update mark nor a base copy adds one
        // additional reservation, so two such pages ask for twice the amount. It is taken before
        // the first change to the tree, so a refusal needs no repair there.
        if (allocator != nullptr && (allocator->Flags() & kRefs1AllocVolume) == 0 &&
            (ctx->Flags & kCtxNoMergeReservation) == 0) {
            uint64_t amount = 0;
            if (stack->Page->UpdateMark == 0 && stack->Page->BaseCopy == nullptr) {
                amount += allocator->AdditionalReservationForTreeUpdate();
            }
            if (siblingPage->UpdateMark == 0 && siblingPage->BaseCopy == nullptr) {
                amount += allocator->AdditionalReservationForTreeUpdate();
            }
            if (amount != 0) {
                reservation.Allocator = allocator;
                reservation.Flags = kResrvLowerTreeUpdate;
                st = m_container->GetVolume()->ReserveForFailableOperation(ctx, amount, true,
                                                                           &reservation);
                if (st != api::kOk) {
                    siblingPage->Unpin(ctx, 3);
                    break;
                }
                reserved = true;
            }
        }
        // The sibling takes the old-page place in the stack, so the undo record picks up both
        // pages that are about to go. Its pin passes to the stack and is released when the stack
        // is cleaned up.
        if (stack->OldPage != nullptr && stack->OldPage != stack->Page) {
            stack->OldPage->Unpin(ctx, 3);
        }
        stack->OldPage = siblingPage;
        stack->OldNode = sibling;
        // One page is added here and two are taken off below, so the merge lowers the count by
        // one: 10 pages become 11 and then 9.
        ++m_pageCount;
        FormatUndoRecord(ctx, record, stack, &reservation);
        if (!IsRefs1UndoMarker(record)) {
            record->MarkKind[0] = kRefs1MarkDeleted;
            record->MarkKind[1] = kRefs1MarkDeleted;
            record->MarkKind[2] = kRefs1MarkUpdate;
            record->Pages[2] = mergedPage;
            HoldPage(mergedPage);
        }
        record = nullptr;  // linked
        // Both old nodes are read here, so the merged node has to be complete before either page
        // is deleted.
        if (!Refs1BuildMerged(merged, nodeEnd, leftNode, rightNode,
                              extra != 0 ? keyRow->Row.Key.Data : nullptr, extra)) {
            st = REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
            break;
        }
        SmsPage1* gone[2] = {siblingPage, stack->Page};
        for (SmsPage1* page : gone) {
            st = m_container->DeleteChild(ctx, page);
            if (st != api::kOk) {
                break;
            }
            CFileSystemRefs1::MarkPageChange(page, nullptr, kChangeDeleted);
            --m_pageCount;
        }
        if (st != api::kOk) {
            break;
        }
        // The parent does not know this address yet. The caller reads it from the stack and writes
        // it into the parent's entry.
        stack->PageAddress = mergedPage->Lcn;
    }

    if (mergedPage != nullptr) {
        mergedPage->Unpin(ctx, 3);
    }
    // Still set only if the record was never formatted into the transaction; a linked record
    // belongs to the transaction and must not be freed here.
    if (record != nullptr) {
        FreeUndo(record);
    }
    if (st == api::kOk) {
        CloseActionKeepingRecords(ctx, action);
        return api::kOk;
    }
    ctx->AbortTopLevelAction(&action);
    if (reserved) {
        m_container->GetVolume()->ProcessReservationUndo(&reservation);
    }
    return st;
}

// Shrinks the tree along one path, starting at a leaf page. On each level the loop first brings
// the node in line with what happened to its children, then tries to merge or drop that node and
// climbs on. It ends at the root or at the first node that is full enough or cannot be merged.
// Pages above the leaves and trees of height 0 are left alone.
Result CmsBPlusTable1::TryToCollapseFromPage(CmsTrCtx1* ctx, SmsPage1* page) {
    if (page == nullptr || page->LevelMark != 0 || m_height == 0) {
        return api::kOk;
    }
    SmsIndexHeader1* node = Refs1ChildPageNode(page);
    if (node == nullptr) {
        return REFS_ERROR(ctx->Log(), api::kNtChecksumError, kSource);
    }
    // The first entry (or the one removed last from an empty node) guides
    // every search below.
    uint32_t firstOffset;
    if (node->SlotCount != 0) {
        firstOffset = node->SlotValue(0);
    } else {
        // In an empty node the removed slot lies in the 4 bytes in front of SlotOffset and still
        // holds the entry's offset in its first 2 bytes. The test makes sure that such a slot lies
        // within the node.
        if (node->SlotOffset < node->EntryStart + 4) {
            return REFS_ERROR(ctx->Log(), api::kNtChecksumError, kSource);
        }
        uint16_t stale;
        std::memcpy(&stale, node->Base() + node->SlotOffset - 4, 2);
        firstOffset = stale;
    }
    if (firstOffset < node->EntryStart ||
        uint64_t(firstOffset) + SmsIndexEntry1::kFixedSize > node->SlotOffset) {
        return REFS_ERROR(ctx->Log(), api::kNtChecksumError, kSource);
    }
    const auto* first = reinterpret_cast<const SmsIndexEntry1*>(node->Base() + firstOffset);
    // The entry, possibly one already removed, is read straight from the page, so its offsets and
    // lengths are all checked against the entry's own length before its key is used. The sums are
    // made in 64 bits so that they cannot wrap. An end entry cannot guide a search and is refused.
    if (uint64_t(firstOffset) + first->Length > node->SlotOffset || first->KeyOffset < 16 ||
        first->KeyOffset >= first->Length ||
        uint64_t(first->KeyOffset) + first->KeyLength > first->Length || first->IsEnd() ||
        first->DataOffset < 16 || first->DataOffset > first->Length ||
        uint64_t(first->DataOffset) + first->DataLength > first->Length) {
        return REFS_ERROR(ctx->Log(), api::kNtChecksumError, kSource);
    }
    // A node is worth collapsing when at least 60 percent of its entry space is free. With 16000
    // bytes of space that means 9600 or more free bytes. The same test is made again on every
    // level of the climb.
    if (uint32_t(node->FreeBytes * 100u) < uint32_t((node->NodeEnd - node->EntryStart) * 60u)) {
        return api::kOk;
    }

    CPooled pool(ctx);
    CmsRowWithBuffer* guide = nullptr;
    SmsLookupStack1* stack = nullptr;
    Result st = pool.Row(&guide);
    if (st == api::kOk) {
        st = pool.Stack(&stack);
    }
    if (st != api::kOk) {
        return REFS_ERROR(ctx->Log(), st, kSource);
    }
    // The entry's page may be merged away or deleted during the climb, while the key is needed up
    // to the root, so the row is copied first.
    st = guide->Copy(EntryRow(first));
    if (st != api::kOk) {
        return REFS_ERROR(ctx->Log(), st, kSource);
    }
    const CmsKey* key = &guide->Row.Key;
    ctx->Flags |= kCtxCollapsing;
    bool found = false;
    st =
        FindFirstIndexEntry(ctx, key, stack, kRefs1FindWrite | kRefs1FindExact, 0, &found, nullptr);

    bool merged = false;
    bool mergedRight = false;
    uint64_t mergedAddress = 0;
    bool freedChild = false;
    for (uint32_t level = 0; st == api::kOk; ++level) {
        SmsIndexHeader1* n = stack->Node;
        if (n == nullptr) {
            st = REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
            break;
        }
        if (level != 0 && merged) {
            // The pair's right entry takes the merged page; the left goes.
            uint32_t right = mergedRight ? stack->Position + 1 : stack->Position;
            // The search key leads to the child that was merged. In a parent with A, B and C and B
            // at position 1, a merge with C gives right = 2: slot 2 takes the merged page and slot
            // 1 is deleted. A merge with A gives right = 1, and slot 0 is deleted. A value of 0
            // would leave no left partner.
            if (right >= n->SlotCount || right == 0) {
                st = REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
                break;
            }
            SmsIndexEntry1* e = n->EntryAt(right);
            stack->Position = right;
            stack->Entry = e;
            SmsUndoRecord1* record = AllocateUndo(ctx, kRefs1UndoUpdateEntry, e->Length, 0);
            if (record == nullptr) {
                st = REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
                break;
            }
            // Only the address of the child reference changes below, but the record is formed from
            // the whole entry first so that an abort can put the old address back.
            FormatUndoRecord(ctx, record, stack, e);
            std::memcpy(e->DataBytes(), &mergedAddress, 8);
            stack->Position = right - 1;
            stack->Entry = n->EntryAt(right - 1);
        }
        if (level != 0 && (merged || freedChild)) {
            // Removes the left entry of a merged pair or the entry of a freed page. For a freed
            // page the search has already placed the stack on it. If the root loses its only
            // entry, the height drops to 0 and the test below ends the climb.
            st = DeleteIndexEntry(ctx, stack, true);
            if (st != api::kOk) {
                break;
            }
        }
        merged = false;
        freedChild = false;
        if (level >= m_height) {
            break;
        }
        if (n->SlotCount != 0) {
            if (uint32_t(n->FreeBytes * 100u) < uint32_t((n->NodeEnd - n->EntryStart) * 60u)) {
                break;
            }
            uint32_t rootCapacity = 0;
            // The left sibling is tried first, the right one only if that fails. Which side it was
            // decides on the next turn which parent entry takes the merged page.
            Result ms = AttemptSiblingMerge(ctx, key, stack, false, &rootCapacity);
            if (ms != api::kOk) {
                ms = AttemptSiblingMerge(ctx, key, stack, true, &rootCapacity);
                mergedRight = true;
            } else {
                mergedRight = false;
            }
            if (ms == api::kOk) {
                merged = true;
                mergedAddress = stack->PageAddress;
            } else if (ms != api::kNtNoSibling && ms != api::kNtBufferTooSmall) {
                st = ms;
                break;
            } else {
                // The child may fill at most 80 percent of the root: with a capacity of 10000
                // bytes it may use up to 8000. The capacity is non-zero only if the root has this
                // node as its sole child.
                if (rootCapacity != 0 &&
                    uint64_t(Refs1NodeUsed(n)) * 100 <= uint64_t(rootCapacity) * 80 &&
                    level + 1 == m_height) {
                    // The root's only child moves into the root.
                    SmsPage1* childPage = stack->Page;
                    SmsIndexHeader1* child = n;
                    SmsLookupStack1* rootStack = nullptr;
                    st = pool.Stack(&rootStack);
                    if (st != api::kOk) {
                        st = REFS_ERROR(ctx->Log(), st, kSource);
                        break;
                    }
                    // The root is looked up for writing with a stack of its own, because the first
                    // stack must keep the child pinned while its entries are copied.
                    st = FindFirstIndexEntry(ctx, key, rootStack, kRefs1FindWrite | kRefs1FindExact,
                                             uint8_t(m_height), &found, nullptr);
                    if (st != api::kOk) {
                        break;
                    }
                    SmsUndoRecord1* record = AllocateUndo(ctx, kRefs1UndoCollapseRoot, 0, 0);
                    if (record == nullptr) {
                        st = REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
                        break;
                    }
                    // The child page is put into the stack for this one call so that the record
                    // notes it next to the root. The former old page must be put back, since
                    // cleaning up the stack releases the pages it names.
                    SmsPage1* rootOld = rootStack->OldPage;
                    rootStack->OldPage = childPage;
                    FormatUndoRecord(ctx, record, rootStack, nullptr);
                    rootStack->OldPage = rootOld;
                    if (!IsRefs1UndoMarker(record)) {
                        // An abort pushes the root back into the child page:
                        // its deleted mark goes too.
                        record->MarkKind[0] = kRefs1MarkDeleted;
                        record->MarkKind[1] = kRefs1MarkDeleted;
                    }
                    // The child's entries are copied into the root before its page is deleted, as
                    // the copy reads that page.
                    PopIndexRoot(rootStack->Node, child);
                    st = m_container->DeleteChild(ctx, childPage);
                    if (st == api::kOk) {
                        CFileSystemRefs1::MarkPageChange(childPage, nullptr, kChangeDeleted);
                        --m_pageCount;
                    }
                }
                break;
            }
        } else {
            // An empty node: its page goes and the parent's entry with it.
            SmsUndoRecord1* record = AllocateUndo(ctx, kRefs1UndoCollapseFreedPage, 0, 0);
            if (record == nullptr) {
                st = REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
                break;
            }
            SmsPage1* emptyPage = stack->Page;
            SmsPage1* old = stack->OldPage;
            // The empty page stands in as the old page just for the formatting, as with the root
            // above, and the stack gets its own page back before cleanup.
            stack->OldPage = emptyPage;
            FormatUndoRecord(ctx, record, stack, nullptr);
            stack->OldPage = old;
            if (!IsRefs1UndoMarker(record)) {
                record->MarkKind[0] = kRefs1MarkDeleted;
            }
            st = m_container->DeleteChild(ctx, emptyPage);
            if (st != api::kOk) {
                break;
            }
            CFileSystemRefs1::MarkPageChange(emptyPage, nullptr, kChangeFreed);
            --m_pageCount;
            // The next turn sees this flag and deletes the parent's reference to the page. That
            // can in turn empty the parent, which is then freed in the same way one level higher.
            freedChild = true;
        }
        CleanupLookupStack(ctx, stack, false);
        InitializeLookupStack(stack);
        st = FindFirstIndexEntry(ctx, key, stack, kRefs1FindWrite | kRefs1FindExact,
                                 uint8_t(level + 1), &found, nullptr);
    }
    ctx->Flags &= ~kCtxCollapsing;
    return st;
}

// The delayed collapse for queued tables other than allocator tables: it walks the cached pages
// and tries each leaf that the transaction work has touched. A collapse that fails is rolled back
// and passed over, and the result is success in any case, because a tree with sparse pages is
// still valid.
Result CmsBPlusTable1::TryToCollapseTree(CmsTrCtx1* ctx) {
    if ((m_tableFlags & kRefs1BtAllocatorTable) != 0 || !IsQueued()) {
        return api::kOk;
    }
    SmsCacheInfo1* cache = CacheInfo();
    if (cache == nullptr) {
        return api::kOk;
    }
    // A page deleted by a collapse changes the table: scan again. A collapse
    // pins and releases pages, which may take records out of the page table,
    // so after each one the scan goes on from the table's start, past the
    // addresses already seen (the table is in address order).
    for (uint32_t round = 0; round < 64 && m_height != 0; ++round) {
        bool again = false;
        bool seen = false;
        uint64_t after = 0;
        for (SmsPage1* page = cache->PageTable.First(); page != nullptr && m_height != 0;) {
            if (seen && page->Lcn <= after) {
                page = cache->PageTable.Next(page);
                continue;
            }
            // Left out are pages of other tables, index pages, pages without an update mark,
            // deleted pages, pages flagged dirty and the root page.
            if (page->Table != this || page->LevelMark != 0 || page->UpdateMark == 0 ||
                page->DeletedMark != 0 || (page->Flags & kPageDirty) != 0 ||
                m_container->IsRootPage(page)) {
                page = cache->PageTable.Next(page);
                continue;
            }
            // The address is copied because the page record may be gone once the collapse returns.
            // Both the lookup below and the position of the scan depend on it.
            uint64_t lcn = page->Lcn;
            SmsTopLevelAction1 action{};
            // Each page gets an action of its own, so a collapse that fails halfway is undone
            // without losing those that succeeded before it.
            ctx->BeginTopLevelAction(&action, false);
            Result st = TryToCollapseFromPage(ctx, page);
            if (st != api::kOk) {
                ctx->AbortTopLevelAction(&action);
            } else {
                ctx->CommitTopLevelAction(&action);
            }
            SmsPage1* now = cache->PageTable.Lookup(lcn);
            // The page is looked up again by address and not through the old pointer. If it is
            // marked deleted, its neighbours and their fill have changed, and pages passed over
            // earlier in this round may now qualify.
            if (now != nullptr && now->DeletedMark != 0) {
                again = true;
                break;
            }
            seen = true;
            after = lcn;
            // Pages up to the recorded address are skipped by the test at the head of the loop, so
            // going back to the first page does not try a page twice in one round.
            page = cache->PageTable.First();
        }
        if (!again) {
            break;
        }
    }
    return api::kOk;
}

}  // namespace VOZD
