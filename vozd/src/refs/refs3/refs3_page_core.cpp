// What pages ask of the transaction core and of their tables: pin
// accounting, the recently-pinned slots, the deleted-page mark.
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_page_internal.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

CmsTrCtx* Refs3FullContext(CmsTransactionCore* core) {
    if (core == nullptr || (core->Flags & kRefs3CtxRecentPins) == 0) {
        return nullptr;
    }
    return core->FullContext();
}

void Refs3CountPin(CmsTransactionCore*, int32_t) {
    // The core keeps no count of pinned pages yet: nothing to move.
}

bool Refs3ReleaseRecentPin(CmsTransactionCore* core, const SmsPage* page) {
    CmsTrCtx* ctx = Refs3FullContext(core);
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

void Refs3MarkPageDeleted(CmsTrCtx* ctx) {
    ctx->Flags |= kRefs3CtxPageDeleted;
}

bool Refs3TableExcludedFromPins(const CmsBPlusTable* table) {
    if (table == nullptr) {
        return false;
    }
    if ((table->TableFlags() & kRefs3TableNoPinAccounting) != 0) {
        return true;
    }
    const SmsPropertyDef* def = table->PropertyDef();
    return def != nullptr && (def->PropertyFlags & kRefs3PropertyNoPinAccounting) != 0;
}

uint32_t Refs3KeyKindOf(const CmsTable* table) {
    const SmsPropertyDef* def = table != nullptr ? table->PropertyDef() : nullptr;
    return def != nullptr ? def->KeyType : 0;
}

bool Refs3BindableWillFreeMaps(SmsBindable*, uint32_t, const RANGE&) {
    // The bound set keeps no will-free maps until the tree update builds
    // them: no range is mapped in them yet.
    return false;
}

void Refs3BindableCountFreeRuns(SmsBindable*, uint32_t) {
    // The bound set's reserved-free run count comes with the tree update.
}

uint32_t Refs3IntegrityFlags(const CmsBPlusTable*) {
    // Integrity tracking of pages comes with the container integrity state.
    return 0;
}

}  // namespace VOZD
