// The key rule table: each rule function reads what it needs of the active
// expression, the table and the volume, then orders the plain keys.
#include <cstring>

#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_keys.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_table.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

// The volume's up-case table as the transaction carries it; without one
// names are up-cased for a-z only (the plain comparison's fallback).
const uint16_t* UpcaseOf(CmsTransactionCore1* core) {
    return core != nullptr ? core->Upcase : nullptr;
}

// Without a property definition the inner key type is 0, which is no plain rule, so Meta keys are
// then ordered by their tie-break word alone.
SmsKeyOrder OrderOf(CmsTransactionCore1* core, const SmsExpression1* e) {
    const SmsPropertyDef1* def = e != nullptr ? e->PropertyDef : nullptr;
    return SmsKeyOrder{UpcaseOf(core), e != nullptr ? e->Flags : 0u,
                       def != nullptr ? def->KeyType : 0u};
}

int32_t CompareBy(uint32_t rule, CmsTransactionCore1* core, const SmsExpression1* e,
                  const CmsKey& k) {
    // A null expression or key becomes an empty search key. The numeric rules read it as zeros and
    // the string rule as an empty name, so the comparison still gives a defined order.
    const CmsKey search = e != nullptr && e->Key != nullptr ? *e->Key : CmsKey{0, nullptr};
    return CmsKeyRules1::CompareKeys(rule, OrderOf(core, e), search, k);
}

// Gathers the order from the table rather than from an expression, because a split concerns two
// row keys and no search.
Result DirectorBy(uint32_t rule, CmsTransactionCore1* core, CmsTable1* table, CmsRowWithBuffer* out,
                  const CmsKey& left, const CmsKey& right) {
    // Must come first: the choice of memory manager below may already read out.
    if (out == nullptr) {
        return api::kNtInvalidParameter;
    }
    const SmsPropertyDef1* def = table != nullptr ? table->PropertyDef() : nullptr;
    // Flags are 0 so that director keys follow the full order of the table; an ignore-case or
    // name-only search must not influence where pages are divided.
    const SmsKeyOrder order{UpcaseOf(core), 0, def != nullptr ? def->KeyType : 0u};
    // The manager serves the temporary inner buffer of Meta keys. Without a transaction the one
    // that belongs to out is used.
    api::IBaseMemoryManager* mm = core != nullptr ? core->MemoryManager() : out->MemoryManager;
    return CmsKeyRules1::BuildDirectorKey(rule, order, mm, out, left, right);
}

}  // namespace

// Each expansion ties one rule number to a function with the exact signature of
// SmsKeyRule1::Compare, since the table's function pointers carry no rule number of their own.
#define REFS1_COMPARE(name, rule)                                                 \
    int32_t CompareKeys##name(CmsTransactionCore1* core, const SmsExpression1* e, \
                              const CmsKey& k) {                                  \
        return CompareBy(rule, core, e, k);                                       \
    }
REFS1_COMPARE(ULONGLONG, MS_KEY_ULONGLONG)
REFS1_COMPARE(ULONG, MS_KEY_ULONG)
REFS1_COMPARE(Range, MS_KEY_RANGE)
REFS1_COMPARE(SizeFirst, MS_KEY_SIZE_FIRST)
REFS1_COMPARE(Str, MS_KEY_STR)
REFS1_COMPARE(BigId, MS_KEY_BIG_ID)
REFS1_COMPARE(Meta, MS_KEY_META)
REFS1_COMPARE(ParentChild, MS_KEY_PARENT_CHILD)
REFS1_COMPARE(Pair, MS_KEY_PAIR)
#undef REFS1_COMPARE

#define REFS1_DIRECTOR(name, rule)                                              \
    Result CreateDirectorKey##name(CmsTransactionCore1* core, CmsTable1* table, \
                                   CmsRowWithBuffer* out, const CmsKey& left,   \
                                   const CmsKey& right) {                       \
        return DirectorBy(rule, core, table, out, left, right);                 \
    }
REFS1_DIRECTOR(ULONGLONG, MS_KEY_ULONGLONG)
REFS1_DIRECTOR(ULONG, MS_KEY_ULONG)
REFS1_DIRECTOR(Range, MS_KEY_RANGE)
REFS1_DIRECTOR(SizeFirst, MS_KEY_SIZE_FIRST)
REFS1_DIRECTOR(Str, MS_KEY_STR)
REFS1_DIRECTOR(BigId, MS_KEY_BIG_ID)
REFS1_DIRECTOR(Meta, MS_KEY_META)
REFS1_DIRECTOR(ParentChild, MS_KEY_PARENT_CHILD)
REFS1_DIRECTOR(Pair, MS_KEY_PAIR)
#undef REFS1_DIRECTOR

Result CmsKeyRules1::CreateUnicodeStringDirectorKey(CmsTransactionCore1* core, CmsTable1*,
                                                    CmsRowWithBuffer* out, const CmsKey& left,
                                                    const CmsKey& right, uint16_t prefixLength) {
    // The builder writes through out without testing it.
    if (out == nullptr) {
        return api::kNtInvalidParameter;
    }
    return BuildUnicodeStringDirectorKey(UpcaseOf(core), out, left, right, prefixLength);
}

// The row index is the key type, so the rows must stay in the order of MS_KEY_TYPES. Range is the
// only type whose director can change after an insert. Filling row 10 or 11 also needs a higher
// limit in SelectRuleNumber, which turns those types away before the table is reached.
const SmsKeyRule1 CmsKeyRules1::KeyRuleTable[kRefs1KeyRuleCount] = {
    {nullptr, nullptr, nullptr, nullptr},
    {CompareKeysULONGLONG, CreateDirectorKeyULONGLONG, AdjustDirectorKeyFalse, IsValidKeyULONGLONG},
    {CompareKeysULONG, CreateDirectorKeyULONG, AdjustDirectorKeyFalse, IsValidKeyULONG},
    {CompareKeysRange, CreateDirectorKeyRange, AdjustDirectorKeyRange, IsValidKeyRange},
    {CompareKeysSizeFirst, CreateDirectorKeySizeFirst, AdjustDirectorKeyFalse, IsValidKeySizeFirst},
    {CompareKeysStr, CreateDirectorKeyStr, AdjustDirectorKeyFalse, IsValidKeyTrue},
    {CompareKeysBigId, CreateDirectorKeyBigId, AdjustDirectorKeyFalse, IsValidKeyBigId},
    {CompareKeysMeta, CreateDirectorKeyMeta, AdjustDirectorKeyFalse, IsValidKeyMeta},
    {CompareKeysParentChild, CreateDirectorKeyParentChild, AdjustDirectorKeyFalse,
     IsValidKeyParentChild},
    {CompareKeysPair, CreateDirectorKeyPair, AdjustDirectorKeyFalse, IsValidKeyTrue},
    {nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// Type 5 gives row 5, or row 7 with the meta flag set. Type 10 without the flag gives null rather
// than a row of null pointers, so callers need to test only the returned pointer.
const SmsKeyRule1* CmsKeyRules1::SelectRule(uint32_t keyType, uint32_t propertyFlags) {
    const uint32_t rule = SelectRuleNumber(keyType, propertyFlags);
    return rule < kRefs1KeyRuleCount ? &KeyRuleTable[rule] : nullptr;
}

}  // namespace VOZD
