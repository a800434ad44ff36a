// Release of pinned pages: the transaction's recently-pinned slots, the
// holds of its undo records, and leaving the page table once nothing holds
// a page any more.
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

// The recently-pinned slot rule: a page shared through one of the full
// context's slots gives back one use of the slot. False when it is in none.
bool ReleaseRecentPin(CmsTransactionCore1* core, SmsPage1* page) {
    if (core == nullptr || (core->Flags & kRefs1CtxRecentPins) == 0) {
        return false;
    }
    CmsTrCtx1* ctx = core->FullContext();
    if (ctx == nullptr) {
        return false;
    }
    for (auto& slot : ctx->RecentPins) {
        if (slot.Page == page) {
            if (slot.Count != 0) {
                --slot.Count;
            }
            if (slot.Count == 0) {
                slot.Page = nullptr;
            }
            return true;
        }
    }
    return false;
}

bool Held(const SmsPage1* page) {
    return page->Pins != 0 || page->UpdateMark != 0 || page->UndoHolds != 0;
}

void FreeImage(CmsTransactionCore1* core, SmsPage1* page) {
    if (page->Buffer != nullptr && core != nullptr && core->MemoryManager() != nullptr) {
        core->MemoryManager()->Free(page->Buffer);
        page->Buffer = nullptr;
        page->Flags &= ~kPageImageInMemory;
    }
}

}  // namespace

void SmsPage1::Cancel(CmsTransactionCore1* core) {
    if (ReleaseRecentPin(core, this)) {
        return;
    }
    if (UndoHolds != 0) {
        --UndoHolds;
        return;
    }
    if (Pins != 0) {
        --Pins;
    }
    UnpinCommon(core, 3);
}

void SmsPage1::Unpin(CmsTransactionCore1* core, uint32_t unpinFlags) {
    if ((unpinFlags & 0x10) == 0) {
        if (ReleaseRecentPin(core, this)) {
            return;
        }
        if (UndoHolds != 0) {
            --UndoHolds;
            return;
        }
    }
    if ((unpinFlags & 0x2) != 0 && Pins != 0) {
        --Pins;
    }
    UnpinCommon(core, unpinFlags);
}

void SmsPage1::UnpinCommon(CmsTransactionCore1* core, uint32_t) {
    if ((Flags & kPageNotInTable) != 0) {
        return;
    }
    SmsPage1* base = BaseCopy != nullptr ? BaseCopy : this;
    SmsPage1* newest = base->NewerCopy != nullptr ? base->NewerCopy : this;
    // An undo record's saved stack points into the image: it stays while
    // any hold does.
    if (!Held(this)) {
        FreeImage(core, this);
    }
    if (Held(base) || Held(newest) || base->DeletedMark != 0 || newest->DeletedMark != 0 ||
        (base->Flags & kPageDirty) != 0 || (newest->Flags & kPageDirty) != 0) {
        return;
    }
    // Neither copy is used any more: both leave the page table, their
    // images with them.
    FreeImage(core, newest);
    FreeImage(core, base);
    if (base != newest) {
        base->NewerCopy = nullptr;
        newest->BaseCopy = nullptr;
        newest->TeardownPageTableEntry(core);
        base->TeardownPageTableEntry(core);
    } else {
        newest->TeardownPageTableEntry(core);
    }
}

}  // namespace VOZD
