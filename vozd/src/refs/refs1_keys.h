// Key order of the ReFS 1.x tables: per key type the comparison of a search
// key with a row key, the director key an index page keeps for a child when
// a page splits, the adjustment of a director row after an insert, and the
// test of an enumeration start. The rules sit in one constant table indexed
// by key type; the rule functions read the active expression and the
// volume's up-case table and hand the keys to the plain comparisons below,
// which need neither.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

enum MS_KEY_TYPES : uint32_t {
    MS_KEY_ULONGLONG = 1,
    MS_KEY_ULONG = 2,
    MS_KEY_RANGE = 3,
    MS_KEY_SIZE_FIRST = 4,
    MS_KEY_STR = 5,
    MS_KEY_BIG_ID = 6,
    MS_KEY_META = 7,
    MS_KEY_PARENT_CHILD = 8,
    MS_KEY_PAIR = 9,
};

inline constexpr uint32_t kRefs1KeyRuleCount = 12;
// Property flag: keys carry an 8-byte prefix; the Meta rule applies.
inline constexpr uint32_t kRefs1PropertyMetaKeys = 0x1;
// Expression flags the rules read.
inline constexpr uint32_t kRefs1ExprIgnoreCase = 0x2;
inline constexpr uint32_t kRefs1ExprNameOnly = 0x80000;
// Length of a Meta key's prefix, and of every director row's value.
inline constexpr uint32_t kRefs1MetaPrefix = 8;
inline constexpr uint32_t kRefs1DirectorValue = 16;
// Pair form word: bit 15 set means a binary payload.
inline constexpr uint16_t kRefs1PairBinary = 0x8000;

// One row of the rule table. Empty rows (types 0, 10, 11) hold nulls.
struct SmsKeyRule1 {
    // -1 when the expression's search key sorts before rowKey, 1 after, 0
    // equal (Range: the search cluster lies in the row's run).
    int32_t (*Compare)(CmsTransactionCore1* core, const SmsExpression1* expression,
                       const CmsKey& rowKey);
    // A director key d with left <= d < right into out, with a 16-byte value
    // area behind it. 0 or kErrNoMemory.
    Result (*CreateDirectorKey)(CmsTransactionCore1* core, CmsTable1* table, CmsRowWithBuffer* out,
                                const CmsKey& left, const CmsKey& right);
    // True when out now holds a changed copy of director that must replace
    // it after inserting a row with key `inserted`.
    bool (*AdjustDirectorKey)(CmsTable1* table, CmsRowWithBuffer* out, const CmsRow& director,
                              const CmsKey& inserted);
    // Whether the key may start an enumeration.
    bool (*IsValidKey)(const CmsKey& key);
};

// What a comparison needs besides the two keys.
struct SmsKeyOrder {
    const uint16_t* Upcase;  // 65536 entries; null: only a-z are up-cased
    uint32_t Flags;          // expression flags
    uint32_t InnerKeyType;   // the table's own key type, for Meta keys
};

class CmsKeyRules1 {
public:
    static const SmsKeyRule1 KeyRuleTable[kRefs1KeyRuleCount];

    // The rule of a table: Meta whenever the property flags ask for meta
    // keys, else the key type's row; null for an empty row or a type of 12
    // or more.
    static const SmsKeyRule1* SelectRule(uint32_t keyType, uint32_t propertyFlags);
    // The row number SelectRule picks (kRefs1KeyRuleCount when none).
    static uint32_t SelectRuleNumber(uint32_t keyType, uint32_t propertyFlags);

    // The comparison of rule `rule` without an expression. A key too short
    // for its type sorts as its bytes allow: missing bytes read as zero, so
    // a malformed row key never reads past its end.
    static int32_t CompareKeys(uint32_t rule, const SmsKeyOrder& order, const CmsKey& search,
                               const CmsKey& row);
    // The director key of rule `rule` into out (0 or kErrNoMemory; an empty
    // rule gives kNtNotSupported).
    static Result BuildDirectorKey(uint32_t rule, const SmsKeyOrder& order,
                                   api::IBaseMemoryManager* mm, CmsRowWithBuffer* out,
                                   const CmsKey& left, const CmsKey& right);
    // Up-cased then exact comparison of two UTF-16 names given in bytes.
    static int32_t CompareUnicode(const uint16_t* upcase, uint32_t flags, const uint8_t* search,
                                  uint32_t searchBytes, const uint8_t* row, uint32_t rowBytes);

    // The shared builder of string director keys: prefixLength bytes of
    // prefix (0 for Str, 4 for Pair) then the shortest name d with
    // left <= d < right it finds.
    static Result CreateUnicodeStringDirectorKey(CmsTransactionCore1* core, CmsTable1* table,
                                                 CmsRowWithBuffer* out, const CmsKey& left,
                                                 const CmsKey& right, uint16_t prefixLength);
    static Result BuildUnicodeStringDirectorKey(const uint16_t* upcase, CmsRowWithBuffer* out,
                                                const CmsKey& left, const CmsKey& right,
                                                uint16_t prefixLength);
};

// The rule functions behind the table.
int32_t CompareKeysULONGLONG(CmsTransactionCore1* core, const SmsExpression1* e, const CmsKey& k);
int32_t CompareKeysULONG(CmsTransactionCore1* core, const SmsExpression1* e, const CmsKey& k);
int32_t CompareKeysRange(CmsTransactionCore1* core, const SmsExpression1* e, const CmsKey& k);
int32_t CompareKeysSizeFirst(CmsTransactionCore1* core, const SmsExpression1* e, const CmsKey& k);
int32_t CompareKeysStr(CmsTransactionCore1* core, const SmsExpression1* e, const CmsKey& k);
int32_t CompareKeysBigId(CmsTransactionCore1* core, const SmsExpression1* e, const CmsKey& k);
int32_t CompareKeysMeta(CmsTransactionCore1* core, const SmsExpression1* e, const CmsKey& k);
int32_t CompareKeysParentChild(CmsTransactionCore1* core, const SmsExpression1* e, const CmsKey& k);
int32_t CompareKeysPair(CmsTransactionCore1* core, const SmsExpression1* e, const CmsKey& k);

Result CreateDirectorKeyULONGLONG(CmsTransactionCore1*, CmsTable1*, CmsRowWithBuffer* out,
                                  const CmsKey& left, const CmsKey& right);
Result CreateDirectorKeyULONG(CmsTransactionCore1*, CmsTable1*, CmsRowWithBuffer* out,
                              const CmsKey& left, const CmsKey& right);
Result CreateDirectorKeyRange(CmsTransactionCore1*, CmsTable1*, CmsRowWithBuffer* out,
                              const CmsKey& left, const CmsKey& right);
Result CreateDirectorKeySizeFirst(CmsTransactionCore1*, CmsTable1*, CmsRowWithBuffer* out,
                                  const CmsKey& left, const CmsKey& right);
Result CreateDirectorKeyStr(CmsTransactionCore1*, CmsTable1*, CmsRowWithBuffer* out,
                            const CmsKey& left, const CmsKey& right);
Result CreateDirectorKeyBigId(CmsTransactionCore1*, CmsTable1*, CmsRowWithBuffer* out,
                              const CmsKey& left, const CmsKey& right);
Result CreateDirectorKeyMeta(CmsTransactionCore1*, CmsTable1*, CmsRowWithBuffer* out,
                             const CmsKey& left, const CmsKey& right);
Result CreateDirectorKeyParentChild(CmsTransactionCore1*, CmsTable1*, CmsRowWithBuffer* out,
                                    const CmsKey& left, const CmsKey& right);
Result CreateDirectorKeyPair(CmsTransactionCore1*, CmsTable1*, CmsRowWithBuffer* out,
                             const CmsKey& left, const CmsKey& right);

bool AdjustDirectorKeyFalse(CmsTable1*, CmsRowWithBuffer*, const CmsRow&, const CmsKey&);
// When the buffer can't take the copy the director row is left alone
// (false): a failed growth never hands back a half-made row.
bool AdjustDirectorKeyRange(CmsTable1*, CmsRowWithBuffer* out, const CmsRow& director,
                            const CmsKey& inserted);

bool IsValidKeyULONGLONG(const CmsKey& key);
bool IsValidKeyULONG(const CmsKey& key);
bool IsValidKeyRange(const CmsKey& key);
bool IsValidKeySizeFirst(const CmsKey& key);
bool IsValidKeyBigId(const CmsKey& key);
bool IsValidKeyMeta(const CmsKey& key);
bool IsValidKeyParentChild(const CmsKey& key);
bool IsValidKeyTrue(const CmsKey& key);

}  // namespace VOZD
