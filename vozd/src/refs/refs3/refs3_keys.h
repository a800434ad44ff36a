// Key rules of the ReFS 3.x tables, one row per key type, and director keys.
//
// As in the 1.x engine each key type has four operations: compare the
// expression's search key with a row key, build the director key a split
// stores for a child page, adjust a director row after an insert, and test
// an enumeration start. The rule functions read the active expression, the
// table and the volume's up-case table and hand the plain keys to the
// comparisons of CmsKeyRules, which need none of them. Every field is read
// little-endian and never past the key: bytes a short key lacks read as 0.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs1_keys.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// The key types only the 3.x engine has (MS_KEY_TYPES holds 1 to 9).
inline constexpr uint32_t MS_KEY_CONTAINER = 10;
inline constexpr uint32_t MS_KEY_SRANGE = 11;
inline constexpr uint32_t MS_KEY_COUNT_MAP = 0x1001;
inline constexpr uint32_t MS_KEY_TABLE_PATH = 0x1002;

inline constexpr uint32_t kRefs3KeyRuleCount = 12;  // KeyRuleTable, row 0 empty
inline constexpr uint32_t kRefs3KeyRuleCount2 = 2;  // KeyRuleTable2: 0x1001, 0x1002
inline constexpr uint32_t kRefs3KeyRuleBase2 = 0x1001;
// Property flag: keys carry an 8-byte prefix; the Meta rule applies.
inline constexpr uint32_t kRefs3PropertyMetaKeys = 0x1;
// Expression flags the rules read.
inline constexpr uint32_t kRefs3ExprIgnoreCase = 0x2;
inline constexpr uint32_t kRefs3ExprPairSentinel = 0x4;
inline constexpr uint32_t kRefs3ExprNameOnly = 0x80000;
// A Pair search key of this kind sorts before every row under the sentinel
// flag.
inline constexpr uint16_t kRefs3PairSentinelKind = 0xFFFF;
inline constexpr uint32_t kRefs3MetaPrefix = 8;
// Every director row's value: room for the child page's reference.
inline constexpr uint32_t kRefs3DirectorValue = 40;

// One row of a rule table; empty rows hold nulls.
struct SmsKeyRule {
    // -1 when the expression's search key sorts before rowKey, 1 after, 0
    // equal (Range, SRange: the search cluster lies in the row's run).
    int32_t (*Compare)(CmsTransactionCore* core, const SmsExpression* expression,
                       const CmsKey& rowKey);
    // A director key d with left <= d < right into out, with a 40-byte
    // zeroed value area behind it. 0, kErrNoMemory, or (TablePath)
    // kNtUnsuccessful.
    Result (*CreateDirectorKey)(CmsTransactionCore* core, CmsTable* table, CmsRowWithBuffer* out,
                                const CmsKey& left, const CmsKey& right);
    // True when out now holds a changed copy of director that must replace
    // it after inserting a row with key `inserted`; a copy that cannot be
    // made leaves the director alone (false).
    bool (*AdjustDirectorKey)(CmsTable* table, CmsRowWithBuffer* out, const CmsRow& director,
                              const CmsKey& inserted);
    // Whether the key may start an enumeration.
    bool (*IsValidKey)(const CmsKey& key);
};

// What a plain comparison needs besides the two keys.
struct SmsKeyContext {
    const uint16_t* Upcase;  // 65536 entries; null: only a-z are up-cased
    uint32_t Flags;          // expression flags
    uint32_t InnerKeyType;   // Meta keys: the key type of the inner keys
};

// The table path key: a component count and the offset of an array of
// value pointers, each locating one component in the key.
struct SmsTablePath {
    uint32_t ComponentCount;
    uint32_t ValuePointerOffset;  // from the key's start
};
static_assert(sizeof(SmsTablePath) == 8);

struct SmsValuePointer {
    uint32_t Offset;  // of the component, from the key's start
    uint32_t Length;
};
static_assert(sizeof(SmsValuePointer) == 8);

// A component: the u32 that orders components, 8 bytes outside the order,
// then bytes compared one by one.
struct SmsTablePathComponent {
    uint32_t Order;
    uint8_t Unordered[8];
    uint8_t Bytes[1];
};
inline constexpr uint32_t kRefs3PathComponentMin = 12;

// Locates component `index` of the path inside buffer[0, length): the path
// header and its pointer array must lie in the buffer, the index must be
// below the count (kNtInvalidParameter), the component must lie in the
// buffer and hold at least 12 bytes (kNtDiskCorrupt, as every other bound).
Result GetTableKeyComponent(const void* buffer, uint32_t length, const SmsTablePath* path,
                            uint32_t index, const SmsValuePointer** valuePointer,
                            const SmsTablePathComponent** component);

class CmsKeyRules {
public:
    static const SmsKeyRule KeyRuleTable[kRefs3KeyRuleCount];
    static const SmsKeyRule KeyRuleTable2[kRefs3KeyRuleCount2];

    // The rule of a table: Meta whenever the property flags ask for meta
    // keys; else types 1 to 11 from KeyRuleTable, 0x1001 and 0x1002 from
    // KeyRuleTable2; null for an empty row or any other type.
    static const SmsKeyRule* SelectRule(uint32_t keyType, uint32_t propertyFlags);
    // The rule of a key type alone (no meta flag); null as above.
    static const SmsKeyRule* RuleOfType(uint32_t keyType);

    // The plain comparison of key type `type` (1 to 11, 0x1001, 0x1002).
    static int32_t CompareKeys(uint32_t type, const SmsKeyContext& context, const CmsKey& search,
                               const CmsKey& row);
    // The director key of key type `type` into out; an unknown type gives
    // kNtNotSupported.
    static Result BuildDirectorKey(uint32_t type, const SmsKeyContext& context,
                                   api::IBaseMemoryManager* mm, CmsRowWithBuffer* out,
                                   const CmsKey& left, const CmsKey& right);
    // The director adjustment of key type `type` (Range and SRange change
    // rows; every other type answers false).
    static bool AdjustDirector(uint32_t type, CmsRowWithBuffer* out, const CmsRow& director,
                               const CmsKey& inserted);
    // Up-cased then exact comparison of two UTF-16 names given in bytes.
    static int32_t CompareUnicode(const uint16_t* upcase, uint32_t flags, const uint8_t* search,
                                  uint32_t searchBytes, const uint8_t* row, uint32_t rowBytes);
    // The shared builder of string director keys: prefixLength bytes of
    // prefix (0 for Str, 4 for Pair) then the shortest name d with
    // left <= d < right it finds.
    static Result CreateUnicodeStringDirectorKey(CmsTransactionCore* core, CmsTable* table,
                                                 CmsRowWithBuffer* out, const CmsKey& left,
                                                 const CmsKey& right, uint16_t prefixLength);
    static Result BuildUnicodeStringDirectorKey(const uint16_t* upcase, CmsRowWithBuffer* out,
                                                const CmsKey& left, const CmsKey& right,
                                                uint16_t prefixLength);

    // The rule functions behind the tables.
    static int32_t CompareKeysULONGLONG(CmsTransactionCore*, const SmsExpression*, const CmsKey&);
    static int32_t CompareKeysULONG(CmsTransactionCore*, const SmsExpression*, const CmsKey&);
    static int32_t CompareKeysRange(CmsTransactionCore*, const SmsExpression*, const CmsKey&);
    static int32_t CompareKeysSizeFirst(CmsTransactionCore*, const SmsExpression*, const CmsKey&);
    static int32_t CompareKeysStr(CmsTransactionCore*, const SmsExpression*, const CmsKey&);
    static int32_t CompareKeysBigId(CmsTransactionCore*, const SmsExpression*, const CmsKey&);
    static int32_t CompareKeysMeta(CmsTransactionCore*, const SmsExpression*, const CmsKey&);
    static int32_t CompareKeysParentChild(CmsTransactionCore*, const SmsExpression*, const CmsKey&);
    static int32_t CompareKeysPair(CmsTransactionCore*, const SmsExpression*, const CmsKey&);
    static int32_t CompareKeysContainer(CmsTransactionCore*, const SmsExpression*, const CmsKey&);
    static int32_t CompareKeysSRange(CmsTransactionCore*, const SmsExpression*, const CmsKey&);
    static int32_t CompareKeysCountMap(CmsTransactionCore*, const SmsExpression*, const CmsKey&);
    static int32_t CompareTablePath(CmsTransactionCore*, const SmsExpression*, const CmsKey&);

    static Result CreateDirectorKeyULONGLONG(CmsTransactionCore*, CmsTable*, CmsRowWithBuffer*,
                                             const CmsKey&, const CmsKey&);
    static Result CreateDirectorKeyULONG(CmsTransactionCore*, CmsTable*, CmsRowWithBuffer*,
                                         const CmsKey&, const CmsKey&);
    static Result CreateDirectorKeyRange(CmsTransactionCore*, CmsTable*, CmsRowWithBuffer*,
                                         const CmsKey&, const CmsKey&);
    static Result CreateDirectorKeySizeFirst(CmsTransactionCore*, CmsTable*, CmsRowWithBuffer*,
                                             const CmsKey&, const CmsKey&);
    static Result CreateDirectorKeyStr(CmsTransactionCore*, CmsTable*, CmsRowWithBuffer*,
                                       const CmsKey&, const CmsKey&);
    static Result CreateDirectorKeyBigId(CmsTransactionCore*, CmsTable*, CmsRowWithBuffer*,
                                         const CmsKey&, const CmsKey&);
    static Result CreateDirectorKeyMeta(CmsTransactionCore*, CmsTable*, CmsRowWithBuffer*,
                                        const CmsKey&, const CmsKey&);
    static Result CreateDirectorKeyParentChild(CmsTransactionCore*, CmsTable*, CmsRowWithBuffer*,
                                               const CmsKey&, const CmsKey&);
    static Result CreateDirectorKeyPair(CmsTransactionCore*, CmsTable*, CmsRowWithBuffer*,
                                        const CmsKey&, const CmsKey&);
    static Result CreateDirectorKeysContainer(CmsTransactionCore*, CmsTable*, CmsRowWithBuffer*,
                                              const CmsKey&, const CmsKey&);
    static Result CreateDirectorKeySRange(CmsTransactionCore*, CmsTable*, CmsRowWithBuffer*,
                                          const CmsKey&, const CmsKey&);
    static Result CreateDirectorKeysCountMap(CmsTransactionCore*, CmsTable*, CmsRowWithBuffer*,
                                             const CmsKey&, const CmsKey&);
    static Result CreateDirectorTablePath(CmsTransactionCore*, CmsTable*, CmsRowWithBuffer*,
                                          const CmsKey&, const CmsKey&);

    static bool AdjustDirectorKeyFalse(CmsTable*, CmsRowWithBuffer*, const CmsRow&, const CmsKey&);
    static bool AdjustDirectorKeyRange(CmsTable*, CmsRowWithBuffer*, const CmsRow&, const CmsKey&);
    static bool AdjustDirectorKeySRange(CmsTable*, CmsRowWithBuffer*, const CmsRow&, const CmsKey&);
    static bool AdjustDirectorKeysCountMap(CmsTable*, CmsRowWithBuffer*, const CmsRow&,
                                           const CmsKey&);
    static bool AdjustDirectorTablePath(CmsTable*, CmsRowWithBuffer*, const CmsRow&, const CmsKey&);

    static bool IsValidKeyULONGLONG(const CmsKey& key);
    static bool IsValidKeyULONG(const CmsKey& key);
    static bool IsValidKeyRange(const CmsKey& key);
    static bool IsValidKeySizeFirst(const CmsKey& key);
    static bool IsValidKeyBigId(const CmsKey& key);
    static bool IsValidKeyMeta(const CmsKey& key);
    static bool IsValidKeyParentChild(const CmsKey& key);
    static bool IsValidKeyContainer(const CmsKey& key);
    static bool IsValidKeySRange(const CmsKey& key);
    static bool IsValidKeysCountMap(const CmsKey& key);
    static bool IsValidTablePath(const CmsKey& key);
    static bool IsValidKeyTrue(const CmsKey& key);
};

}  // namespace VOZD
