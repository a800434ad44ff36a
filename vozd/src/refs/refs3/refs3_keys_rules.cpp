// The key rule tables: each rule function reads what it needs of the
// active expression, the table and the volume, then orders the plain keys.
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// The volume's up-case table as the transaction carries it; without one
// names are up-cased for a-z only.
const uint16_t* UpcaseOf(CmsTransactionCore* core) {
    return core != nullptr ? core->Upcase : nullptr;
}

// The expression's key is always the left operand and the row's key the right one, so the sign
// tells where the search key lies relative to the row. Swapping them would reverse the order of
// every table.
int32_t CompareBy(uint32_t type, CmsTransactionCore* core, const SmsExpression* e,
                  const CmsKey& k) {
    // A missing expression or key becomes an empty key instead of a null dereference. CompareKeys
    // then still gives an answer, with the absent bytes read as 0.
    const CmsKey search = e != nullptr && e->Key != nullptr ? *e->Key : CmsKey{0, nullptr};
    const SmsPropertyDef* def = e != nullptr ? e->PropertyDef : nullptr;
    // A Meta key's inner order is that of the expression's property.
    const SmsKeyContext context{UpcaseOf(core), e != nullptr ? e->Flags : 0u,
                                def != nullptr ? def->KeyType : 0u};
    return CmsKeyRules::CompareKeys(type, context, search, k);
}

// Counterpart of CompareBy for splits. Nothing here comes from an expression: the inner key type
// is taken from the table, and a null table or property gives inner type 0.
Result DirectorBy(uint32_t type, CmsTransactionCore* core, CmsTable* table, CmsRowWithBuffer* out,
                  const CmsKey& left, const CmsKey& right) {
    // This test has to come first, because the choice of memory manager below may read
    // out->MemoryManager.
    if (out == nullptr) {
        return api::kNtInvalidParameter;
    }
    // The Meta director's inner rule is the table's key type.
    const SmsPropertyDef* def = table != nullptr ? table->PropertyDef() : nullptr;
    // Flags are 0 because a split has no active expression, so ignore-case, the pair sentinel and
    // name-only have no say in where a director key falls.
    const SmsKeyContext context{UpcaseOf(core), 0, def != nullptr ? def->KeyType : 0u};
    // Without a transaction core the row buffer's own memory manager supplies the memory.
    api::IBaseMemoryManager* mm = core != nullptr ? core->MemoryManager() : out->MemoryManager;
    return CmsKeyRules::BuildDirectorKey(type, context, mm, out, left, right);
}

}  // namespace

// The function pointers in SmsKeyRule carry no key type, so each expansion makes one function with
// the type fixed inside it. CompareKeysPair, for example, is CompareBy with MS_KEY_PAIR.
// REFS3_DIRECTOR below does the same for DirectorBy.
#define REFS3_COMPARE(name, type)                                                                  \
    int32_t CmsKeyRules::name(CmsTransactionCore* core, const SmsExpression* e, const CmsKey& k) { \
        return CompareBy(type, core, e, k);                                                        \
    }
REFS3_COMPARE(CompareKeysULONGLONG, MS_KEY_ULONGLONG)
REFS3_COMPARE(CompareKeysULONG, MS_KEY_ULONG)
REFS3_COMPARE(CompareKeysRange, MS_KEY_RANGE)
REFS3_COMPARE(CompareKeysSizeFirst, MS_KEY_SIZE_FIRST)
REFS3_COMPARE(CompareKeysStr, MS_KEY_STR)
REFS3_COMPARE(CompareKeysBigId, MS_KEY_BIG_ID)
REFS3_COMPARE(CompareKeysMeta, MS_KEY_META)
REFS3_COMPARE(CompareKeysParentChild, MS_KEY_PARENT_CHILD)
REFS3_COMPARE(CompareKeysPair, MS_KEY_PAIR)
REFS3_COMPARE(CompareKeysContainer, MS_KEY_CONTAINER)
REFS3_COMPARE(CompareKeysSRange, MS_KEY_SRANGE)
REFS3_COMPARE(CompareKeysCountMap, MS_KEY_COUNT_MAP)
REFS3_COMPARE(CompareTablePath, MS_KEY_TABLE_PATH)
#undef REFS3_COMPARE

#define REFS3_DIRECTOR(name, type)                                                             \
    Result CmsKeyRules::name(CmsTransactionCore* core, CmsTable* table, CmsRowWithBuffer* out, \
                             const CmsKey& left, const CmsKey& right) {                        \
        return DirectorBy(type, core, table, out, left, right);                                \
    }
REFS3_DIRECTOR(CreateDirectorKeyULONGLONG, MS_KEY_ULONGLONG)
REFS3_DIRECTOR(CreateDirectorKeyULONG, MS_KEY_ULONG)
REFS3_DIRECTOR(CreateDirectorKeyRange, MS_KEY_RANGE)
REFS3_DIRECTOR(CreateDirectorKeySizeFirst, MS_KEY_SIZE_FIRST)
REFS3_DIRECTOR(CreateDirectorKeyStr, MS_KEY_STR)
REFS3_DIRECTOR(CreateDirectorKeyBigId, MS_KEY_BIG_ID)
REFS3_DIRECTOR(CreateDirectorKeyMeta, MS_KEY_META)
REFS3_DIRECTOR(CreateDirectorKeyParentChild, MS_KEY_PARENT_CHILD)
REFS3_DIRECTOR(CreateDirectorKeyPair, MS_KEY_PAIR)
REFS3_DIRECTOR(CreateDirectorKeysContainer, MS_KEY_CONTAINER)
REFS3_DIRECTOR(CreateDirectorKeySRange, MS_KEY_SRANGE)
REFS3_DIRECTOR(CreateDirectorKeysCountMap, MS_KEY_COUNT_MAP)
REFS3_DIRECTOR(CreateDirectorTablePath, MS_KEY_TABLE_PATH)
#undef REFS3_DIRECTOR

Result CmsKeyRules::CreateUnicodeStringDirectorKey(CmsTransactionCore* core, CmsTable*,
                                                   CmsRowWithBuffer* out, const CmsKey& left,
                                                   const CmsKey& right, uint16_t prefixLength) {
    // This entry point does not pass through DirectorBy, so it needs its own null test.
    if (out == nullptr) {
        return api::kNtInvalidParameter;
    }
    // Only the up-case table is taken from the core. The table argument is ignored, and no memory
    // manager is handed on besides the one in out.
    return BuildUnicodeStringDirectorKey(UpcaseOf(core), out, left, right, prefixLength);
}

// The position in the array is the key type, so rows must stay in the numeric order of the MS_KEY
// values: row 10 is Container and row 11 is SRange. Row 0 holds nulls because no key type has that
// number. Range and SRange are the only rows here with an adjuster of their own; a new type must
// fill all four columns.
const SmsKeyRule CmsKeyRules::KeyRuleTable[kRefs3KeyRuleCount] = {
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
    {CompareKeysContainer, CreateDirectorKeysContainer, AdjustDirectorKeyFalse,
     IsValidKeyContainer},
    {CompareKeysSRange, CreateDirectorKeySRange, AdjustDirectorKeySRange, IsValidKeySRange},
};

// The index is the key type less kRefs3KeyRuleBase2: 0x1001 gives row 0 (CountMap) and 0x1002
// gives row 1 (TablePath).
const SmsKeyRule CmsKeyRules::KeyRuleTable2[kRefs3KeyRuleCount2] = {
    {CompareKeysCountMap, CreateDirectorKeysCountMap, AdjustDirectorKeysCountMap,
     IsValidKeysCountMap},
    {CompareTablePath, CreateDirectorTablePath, AdjustDirectorTablePath, IsValidTablePath},
};

}  // namespace VOZD
