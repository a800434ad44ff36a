// The key range from a descent's position and its test against the active
// expression.
#include "vozd/src/refs/refs1_index.h"
#include "vozd/src/refs/refs1_keyrange.h"
#include "vozd/src/refs/refs1_keys.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

// The entry's key, or false when it does not lie inside the entry.
bool KeyOf(const SmsIndexEntry1* entry, CmsKey* key) {
    if (entry == nullptr || entry->Length < SmsIndexEntry1::kFixedSize) {
        return false;
    }
    if (entry->KeyLength != 0 && uint32_t{entry->KeyOffset} + entry->KeyLength > entry->Length) {
        return false;
    }
    *key = CmsKey{entry->KeyLength, entry->KeyBytes()};
    return true;
}

struct ExpressionCall {
    CmsTransactionCore1* core;
    SmsExpression1* expression;
};

int32_t CompareActive(void* arg, const CmsKey& rangeKey) {
    auto* call = static_cast<ExpressionCall*>(arg);
    return call->expression->KeyRule->Compare(call->core, call->expression, rangeKey);
}

}  // namespace

void CmsKeyRange1::UpdateKeyRange(CmsTable1*, const SmsLookupStack1* stack) {
    if ((RangeFlags & kInvalid) != 0 || stack == nullptr || stack->Node == nullptr) {
        return;
    }
    SmsIndexHeader1* node = stack->Node;
    const uint32_t s = stack->Position;
    CmsKey low{0, nullptr};
    CmsKey high{0, nullptr};
    bool haveLow = false;
    bool haveHigh = false;
    if (s != 0 && s <= node->SlotCount) {
        haveLow = KeyOf(node->EntryAt(s - 1), &low);
    }
    if (stack->Entry != nullptr && !stack->Entry->IsEnd()) {
        haveHigh = KeyOf(stack->Entry, &high);
    }
    Update(haveLow ? &low : nullptr, haveHigh ? &high : nullptr);
}

bool CmsKeyRange1::IsExpressionInRange(CmsTransactionCore1* ctx, CmsTable1*) const {
    SmsExpression1* e = ctx != nullptr ? ctx->GetActiveExpression() : nullptr;
    if (e == nullptr || e->KeyRule == nullptr || e->KeyRule->Compare == nullptr) {
        // Nothing to compare with: only the whole key space contains it.
        return (RangeFlags & (kNoLowerBound | kNoUpperBound)) == (kNoLowerBound | kNoUpperBound);
    }
    ExpressionCall call{ctx, e};
    return IsInRange(CompareActive, &call);
}

}  // namespace VOZD
