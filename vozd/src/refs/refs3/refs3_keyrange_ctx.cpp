// The key range operations that take the transaction context.
#include "vozd/src/refs/refs3/refs3_keyrange.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// Connects key ranges to a transaction context: the active expression's key rule becomes the plain
// comparison IsInRange takes, and the context supplies the scratch buffer for reallocation and
// copying.
struct ExpressionCompare {
    CmsTransactionCore* Core;
    const SmsExpression* Expression;
};

int32_t CompareActive(void* arg, const CmsKey& rangeKey) {
    const auto* c = static_cast<const ExpressionCompare*>(arg);
    return c->Expression->KeyRule->Compare(c->Core, c->Expression, rangeKey);
}

}  // namespace

// A null context yields no scratch buffer, so the callers below fall back to the range's own
// memory.
uint8_t* Refs3KeyRangeScratch(CmsTrCtx* ctx) {
    return ctx != nullptr ? ctx->KeyRangeScratch() : nullptr;
}

bool CmsKeyRange::IsExpressionInRange(CmsTransactionCore* ctx, CmsTable*) const {
    // IsInRange does not look at kInvalid, so it is tested here. False therefore also covers
    // "cannot tell", not just a key outside the bounds.
    if (ctx == nullptr || (RangeFlags & kInvalid) != 0) {
        return false;
    }
    const SmsExpression* e = ctx->GetActiveExpression();
    // Without a rule nothing can be placed in the range.
    if (e == nullptr || e->KeyRule == nullptr || e->KeyRule->Compare == nullptr) {
        return false;
    }
    ExpressionCompare compare{ctx, e};
    return IsInRange(CompareActive, &compare);
}

bool CmsKeyRange::ReallocateKeysBuffer(CmsTrCtx* ctx, uint32_t length, const void* source,
                                       bool force) {
    return ReallocateKeysBufferWith(Refs3KeyRangeScratch(ctx), length, source, force);
}

bool CmsKeyRange::CopyTo(CmsTrCtx* ctx, CmsKeyRange* destination) const {
    return CopyToWith(Refs3KeyRangeScratch(ctx), destination);
}

}  // namespace VOZD
