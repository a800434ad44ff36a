// The allocator base: what every allocator of the volume shares, and the
// copy of a page to a new location that copy on write asks of it.
#include "vozd/src/refs/refs3/refs3_alloc.h"

#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "fsrefs";
constexpr uint32_t kPageWritePinned = 0x1000;
constexpr uint32_t kCopyPinFlags = 0x7;  // new, write, write intent

}  // namespace

CmsAllocatorBase::CmsAllocatorBase(api::IBaseMemoryManager* mm, CmsAllocatorBase* parent, bool,
                                   bool, uint64_t regionClusters, uint32_t clustersPerPage)
    : CmsReferenced(mm),
      m_parent(parent),
      m_regionClusters(regionClusters),
      m_clustersPerPage(clustersPerPage) {}

CmsAllocatorBase::~CmsAllocatorBase() = default;

Result CmsAllocatorBase::CheckValidAllocationRanges(CmsTrCtx*, const RANGE&, CmsRangeMap*,
                                                    bool* touched) {
    // Without a record of recent frees nothing counts as recently freed.
    if (touched != nullptr) {
        *touched = false;
    }
    return api::kOk;
}

Result CmsAllocatorBase::AllocateAndCopy(CmsTrCtx* ctx, LcnTuple* newTuple, SmsPage* page) {
    CFileSystemRefs* volume = ctx != nullptr ? ctx->Volume : nullptr;
    CmsBPlusTable* table = page != nullptr ? page->Table : nullptr;
    if (volume == nullptr || table == nullptr || newTuple == nullptr || page->Buffer == nullptr) {
        if (page != nullptr) {
            page->Flags &= ~kRefs3PageWritePending;
        }
        return api::kNtInvalidParameter;
    }
    api::IBaseLog* log = volume->GetLog();
    auto fail = [&](Result status) {
        page->Flags &= ~kRefs3PageWritePending;
        return REFS_ERROR(log, status, kSource);
    };
    SmsUndoRecord* undo = ctx->AllocateUndo(table, kRefs3UndoCopyPage, 0, 0);
    if (undo == nullptr) {
        return fail(api::kErrNoMemory);
    }
    const bool realUndo = !IsRefs3UndoMarker(undo);
    SmsView view;
    table->FillView(ctx, &view, page->Level);
    view.Generation = table->ViewGeneration();
    SmsPage* copy = nullptr;
    Result status = volume->PinSinglePage(ctx, &view, *newTuple, page->PageClusters, kCopyPinFlags,
                                          nullptr, nullptr, &copy);
    if (status != api::kOk) {
        if (realUndo) {
            ctx->FreeUndoRecord(undo);
        }
        return fail(status);
    }
    SmsLookupStack* stack = nullptr;
    if (realUndo) {
        status = ctx->PopLookupStack(&stack);
        if (status != api::kOk) {
            ctx->FreeUndoRecord(undo);
            copy->AbandonNewlyAllocatedPage();
            copy->UnpinCommon(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
            return fail(status);
        }
    }
    // Only the body moves: the new page's header was written for its own
    // clusters when it was made.
    const size_t bytes = size_t{page->PageClusters} << volume->GetClusterShift();
    std::memcpy(copy->Buffer + kRefs3PageHeaderSize, page->Buffer + kRefs3PageHeaderSize,
                bytes - kRefs3PageHeaderSize);
    copy->Level = page->Level;
    copy->OlderCopy = page;
    page->NewerCopy = copy;
    ++page->SuccessorCount;
    page->Flags &= ~(kRefs3PageWritePending | kPageWritePinned);
    if (realUndo) {
        stack->Page = copy;
        stack->OldPage = page;
        ctx->FormatUndoRecord(undo, stack, nullptr);
        stack->Page = nullptr;
        stack->OldPage = nullptr;
        ctx->PushLookupStack(stack);
    }
    return api::kOk;
}

}  // namespace VOZD
