// Key comparison, director keys and key tests per key type, over plain
// keys: no expression or volume is needed here.
#include "vozd/src/refs/refs1_keys.h"

#include "vozd/src/refs/refs_key_fields.h"

#include <cstring>

namespace VOZD {

namespace {

using namespace refs_keys;

// The room of a director row: key then the 16-byte child reference (zeroed;
// the B+ table fills it).
Result MakeDirector(CmsRowWithBuffer* out, uint32_t keyLength) {
    const Result status = out->NewLength(keyLength, kRefs1DirectorValue, 0, 0);
    if (status == api::kOk) {
        // The value area exists only once NewLength has succeeded, so a failed call leaves the
        // buffer alone.
        std::memset(out->ValueBuffer(), 0, kRefs1DirectorValue);
    }
    return status;
}

// Left itself meets the rule left <= d < right whenever left sorts before right, so this is the
// director for fixed-size keys and the fallback wherever no shorter key can be built.
Result CopyLeft(CmsRowWithBuffer* out, const CmsKey& left) {
    const Result status = MakeDirector(out, left.Length);
    // An empty key may carry a null Data pointer, which memcpy must not be given even for zero
    // bytes.
    if (status == api::kOk && left.Length != 0) {
        std::memcpy(out->KeyBuffer(), left.Data, left.Length);
    }
    return status;
}

// Meta is left out so that the recursion in CompareKeys and BuildDirectorKey ends after one level
// of inner keys.
bool IsPlainRule(uint32_t rule) {
    return rule >= MS_KEY_ULONGLONG && rule <= MS_KEY_PAIR && rule != MS_KEY_META;
}

}  // namespace

// The property flag wins over the key type, so even type 0 gives the Meta row when the flag is
// set.
uint32_t CmsKeyRules1::SelectRuleNumber(uint32_t keyType, uint32_t propertyFlags) {
    const uint32_t rule =
        (propertyFlags & kRefs1PropertyMetaKeys) != 0 ? uint32_t{MS_KEY_META} : keyType;
    // Types 10 and 11 have rows in the table, but empty ones; mapping them to the row count as
    // well lets the caller find every unusable type with one range test.
    if (rule == 0 || rule > MS_KEY_PAIR) {
        return kRefs1KeyRuleCount;
    }
    return rule;
}

// Runs two passes: the first orders by up-cased units and then by length, the second breaks ties
// by the exact units. "abc" against "ABD" is settled in the first pass at the third unit; "a"
// against "A" ties there and is ordered by 0x61 against 0x41 in the second.
int32_t CmsKeyRules1::CompareUnicode(const uint16_t* upcase, uint32_t flags, const uint8_t* search,
                                     uint32_t searchBytes, const uint8_t* row, uint32_t rowBytes) {
    // Halving drops an odd trailing byte, and a null pointer counts as an empty name whatever its
    // byte count says.
    const uint32_t su = search != nullptr ? searchBytes / 2 : 0;
    const uint32_t ru = row != nullptr ? rowBytes / 2 : 0;
    const uint32_t n = su < ru ? su : ru;
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t o = Order(Up(upcase, Unit(search, i)), Up(upcase, Unit(row, i)));
        if (o != 0) {
            return o;
        }
    }
    // Length is settled before case: "AB" sorts before "abc" although their first units differ in
    // case.
    if (su != ru) {
        return su < ru ? -1 : 1;
    }
    if ((flags & kRefs1ExprIgnoreCase) != 0) {
        return 0;
    }
    // Only names of equal length get here, so n covers both of them completely.
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t o = Order(Unit(search, i), Unit(row, i));
        if (o != 0) {
            return o;
        }
    }
    return 0;
}

// The two keys are not interchangeable. Range reads the search key as a single cluster and the row
// as a run, and Pair takes the payload form from the row, so swapping the arguments changes the
// result.
int32_t CmsKeyRules1::CompareKeys(uint32_t rule, const SmsKeyOrder& order, const CmsKey& search,
                                  const CmsKey& row) {
    switch (rule) {
        case MS_KEY_ULONGLONG:
            return Order(U64(search, 0), U64(row, 0));
        case MS_KEY_ULONG:
            return Order(U32(search, 0), U32(row, 0));
        case MS_KEY_RANGE: {
            const uint64_t p = U64(search, 0);
            const uint64_t start = U64(row, 0);
            const uint64_t length = U64(row, 8);
            if (p < start) {
                return -1;
            }
            // Subtracting cannot wrap because p >= start here, while start + length could. For a
            // run at 100 of length 8, cluster 107 gives 7 and lies inside, and 108 gives 8 and
            // sorts after. A run of length 0 contains nothing.
            return p - start >= length ? 1 : 0;
        }
        case MS_KEY_SIZE_FIRST: {
            // The 16-bit word at byte 14 outranks the 64-bit word at byte 0, so the keys cannot be
            // ordered by their bytes from front to back.
            const int32_t o = Order(U16(search, 14), U16(row, 14));
            return o != 0 ? o : Order(U64(search, 0), U64(row, 0));
        }
        case MS_KEY_STR:
            return CompareUnicode(order.Upcase, order.Flags, search.Data, search.Length, row.Data,
                                  row.Length);
        case MS_KEY_BIG_ID: {
            const int32_t o = Order(U64(search, 0), U64(row, 0));
            return o != 0 ? o : Order(U64(search, 8), U64(row, 8));
        }
        case MS_KEY_META: {
            // The inner keys by the table's own rule, then the tie-break
            // word of the prefixes; the word at byte 0 never counts. A table
            // whose own type is Meta again (or none) has no inner order.
            int32_t o = 0;
            if (IsPlainRule(order.InnerKeyType)) {
                // The order is handed on unchanged, so the up-case table and the case flag also
                // apply to inner names.
                o = CompareKeys(order.InnerKeyType, order, Tail(search, kRefs1MetaPrefix),
                                Tail(row, kRefs1MetaPrefix));
            }
            return o != 0 ? o : Order(U32(search, 4), U32(row, 4));
        }
        case MS_KEY_PARENT_CHILD:
            // Four 64-bit words at bytes 0, 8, 16 and 24 are compared in that order, and the first
            // difference decides.
            for (uint32_t offset = 0; offset < 32; offset += 8) {
                const int32_t o = Order(U64(search, offset), U64(row, offset));
                if (o != 0) {
                    return o;
                }
            }
            return 0;
        case MS_KEY_PAIR: {
            const CmsKey rowPayload = Tail(row, 4);
            // In this mode the search key is a bare name without the 4-byte head, so only the row
            // is stripped and its kind takes no part in the order.
            if ((order.Flags & kRefs1ExprNameOnly) != 0) {
                return CompareUnicode(order.Upcase, order.Flags, search.Data, search.Length,
                                      rowPayload.Data, rowPayload.Length);
            }
            // The kind word comes first, which keeps rows of one kind together whatever their
            // payloads are.
            const int32_t o = Order(U16(search, 0), U16(row, 0));
            if (o != 0) {
                return o;
            }
            const CmsKey searchPayload = Tail(search, 4);
            // The row's form word chooses between binary and text comparison; the form word of the
            // search key is not looked at.
            if ((U16(row, 2) & kRefs1PairBinary) != 0) {
                return CompareBinaryPayload(searchPayload, rowPayload);
            }
            return CompareUnicode(order.Upcase, order.Flags, searchPayload.Data,
                                  searchPayload.Length, rowPayload.Data, rowPayload.Length);
        }
        default:
            return 0;
    }
}

// Skips the units both names share after up-casing, then raises one unit of left by one and cuts
// the name there. "apple" and "cat" give "b", since B lies between A and C. "abc" and "b" leave no
// room at the first unit, so the second is raised and the result is "ac".
Result CmsKeyRules1::BuildUnicodeStringDirectorKey(const uint16_t* upcase, CmsRowWithBuffer* out,
                                                   const CmsKey& left, const CmsKey& right,
                                                   uint16_t prefixLength) {
    if (left.Length < prefixLength) {
        return CopyLeft(out, left);
    }
    const CmsKey l = Tail(left, prefixLength);
    const CmsKey r = Tail(right, prefixLength);
    const uint32_t lu = l.Length / 2;
    const uint32_t ru = r.Length / 2;
    const uint32_t n = lu < ru ? lu : ru;
    uint32_t i = 0;
    // Units are matched up-cased because that is what the first pass of CompareUnicode orders by;
    // a difference in case alone cannot separate the two pages here.
    while (i < n && Up(upcase, Unit(l.Data, i)) == Up(upcase, Unit(r.Data, i))) {
        ++i;
    }
    const uint32_t m = 2 * i;
    // Left is a prefix of right (or the names end together): all of left.
    if (m == l.Length || i == lu || i == ru) {
        return CopyLeft(out, left);
    }
    const uint16_t a = Up(upcase, Unit(l.Data, i));
    const uint16_t b = Up(upcase, Unit(r.Data, i));
    uint32_t units = 0;  // name units of the director: i + 1 or i + 2
    uint16_t last = 0;
    // A gap of at least 2 is needed for a unit strictly between the two. With adjacent units,
    // left's unit is kept and the following one is raised instead.
    if (int32_t(b) - int32_t(a) >= 2) {
        const uint16_t c = uint16_t(Unit(l.Data, i) + 1);
        const uint16_t uc = Up(upcase, c);
        // The raised unit must be tested after up-casing, as it may jump out of the gap. Between
        // 0x60 and 0x7B the candidate is "a", which up-cases to 0x41, below 0x60, so it is
        // refused.
        if (uc > a && uc < b) {
            units = i + 1;
            last = c;
        }
    } else if (l.Length >= m + 4) {
        // Four bytes past the common part means that left has a unit after the differing one.
        const uint16_t next = Unit(l.Data, i + 1);
        // Adding one to 0xFFFF would wrap to 0 and sort below left.
        if (next != 0xFFFF && Up(upcase, uint16_t(next + 1)) > Up(upcase, next)) {
            units = i + 2;
            last = uint16_t(next + 1);
        }
    }
    if (units == 0) {
        return CopyLeft(out, left);
    }
    const Result status = MakeDirector(out, prefixLength + 2 * units);
    if (status != api::kOk) {
        return status;
    }
    uint8_t* key = out->KeyBuffer();
    // The prefix and all but the last name unit come from left in their original case. For "abc"
    // and "b" units is 2, so "a" is copied and "c" is written behind it.
    std::memcpy(key, left.Data, prefixLength + 2 * (units - 1));
    std::memcpy(key + prefixLength + 2 * (units - 1), &last, 2);
    return api::kOk;
}

Result CmsKeyRules1::BuildDirectorKey(uint32_t rule, const SmsKeyOrder& order,
                                      api::IBaseMemoryManager* mm, CmsRowWithBuffer* out,
                                      const CmsKey& left, const CmsKey& right) {
    switch (rule) {
        // These keys have a fixed layout and gain nothing from shortening.
        case MS_KEY_ULONGLONG:
        case MS_KEY_ULONG:
        case MS_KEY_SIZE_FIRST:
        case MS_KEY_BIG_ID:
        case MS_KEY_PARENT_CHILD:
            return CopyLeft(out, left);
        // A left run at 100 of length 8 gives the director {107, 1}: a search for 107 compares
        // equal to it, and one for 108 sorts after it.
        case MS_KEY_RANGE: {
            // The last cluster of the left run, length 1.
            const uint64_t run[2] = {U64(left, 0) + U64(left, 8) - 1, 1};
            const Result status = MakeDirector(out, sizeof(run));
            if (status == api::kOk) {
                std::memcpy(out->KeyBuffer(), run, sizeof(run));
            }
            return status;
        }
        case MS_KEY_STR:
            return BuildUnicodeStringDirectorKey(order.Upcase, out, left, right, 0);
        case MS_KEY_PAIR: {
            // Binary payloads are not shortened, since the builder below works on UTF-16 units.
            if ((U16(left, 2) & kRefs1PairBinary) != 0) {
                return CopyLeft(out, left);
            }
            const uint16_t leftKind = U16(left, 0);
            const uint16_t rightKind = U16(right, 0);
            if (leftKind == rightKind) {
                return BuildUnicodeStringDirectorKey(order.Upcase, out, left, right, 4);
            }
            // Kinds 2 and 5 give 3, a kind between them; kinds 2 and 3 leave no gap, so 2 is kept
            // and the U+FFFF name puts the key behind ordinary names of that kind. Widening to 32
            // bits keeps a left kind of 0xFFFF from wrapping to 0.
            const uint16_t kind =
                uint32_t{rightKind} > uint32_t{leftKind} + 1 ? uint16_t(leftKind + 1) : leftKind;
            const uint16_t key[3] = {kind, 0, 0xFFFF};
            // A left name that itself starts with U+FFFF sorts above that
            // key: left itself is then the director, or its rows would be
            // searched for in the right page.
            const CmsKey sentinel{sizeof(key), reinterpret_cast<const uint8_t*>(key)};
            if (CompareKeys(MS_KEY_PAIR, order, left, sentinel) > 0) {
                return CopyLeft(out, left);
            }
            const Result status = MakeDirector(out, sizeof(key));
            if (status == api::kOk) {
                std::memcpy(out->KeyBuffer(), key, sizeof(key));
            }
            return status;
        }
        case MS_KEY_META: {
            if (!IsPlainRule(order.InnerKeyType) || left.Length < kRefs1MetaPrefix) {
                return api::kNtNotSupported;
            }
            // The inner director needs a buffer of its own because out must hold the prefix in
            // front of it. Only the inner key is taken over; its value area is dropped.
            CmsRowWithBuffer inner(mm);
            Result status =
                BuildDirectorKey(order.InnerKeyType, order, mm, &inner,
                                 Tail(left, kRefs1MetaPrefix), Tail(right, kRefs1MetaPrefix));
            if (status != api::kOk) {
                return status;
            }
            status = MakeDirector(out, kRefs1MetaPrefix + inner.Row.Key.Length);
            if (status != api::kOk) {
                return status;
            }
            // Left's prefix carries the tie-break word, so when the inner director equals left's
            // inner key the whole key still equals left's in the order.
            std::memcpy(out->KeyBuffer(), left.Data, kRefs1MetaPrefix);
            if (inner.Row.Key.Length != 0) {
                std::memcpy(out->KeyBuffer() + kRefs1MetaPrefix, inner.Row.Key.Data,
                            inner.Row.Key.Length);
            }
            return api::kOk;
        }
        default:
            return api::kNtNotSupported;
    }
}

bool AdjustDirectorKeyFalse(CmsTable1*, CmsRowWithBuffer*, const CmsRow&, const CmsKey&) {
    return false;
}

// Moves the director's cluster up when an inserted run ends beyond it. With director {107, 1} and
// an inserted run at 104 of length 12, last is 115 and out becomes {115, 1}.
bool AdjustDirectorKeyRange(CmsTable1*, CmsRowWithBuffer* out, const CmsRow& director,
                            const CmsKey& inserted) {
    const uint64_t last = U64(inserted, 0) + U64(inserted, 8) - 1;
    if (director.Key.Length < 8 || U64(director.Key, 0) >= last) {
        return false;
    }
    if (out == nullptr || out->Copy(director) != api::kOk) {
        return false;
    }
    // Only the first 8 bytes change, so the length word and the value copied from the director
    // stay.
    std::memcpy(out->KeyBuffer(), &last, sizeof(last));
    return true;
}

// The IsValidKey lengths are minimums that match what CompareKeys reads for the type; longer keys
// pass too.
bool IsValidKeyULONGLONG(const CmsKey& key) {
    return key.Length >= 8;
}
bool IsValidKeyULONG(const CmsKey& key) {
    return key.Length >= 4;
}
bool IsValidKeyRange(const CmsKey& key) {
    return key.Length >= 16;
}
// The size word at bytes 14 and 15 makes 16 the least length.
bool IsValidKeySizeFirst(const CmsKey& key) {
    return key.Length >= 16;
}
bool IsValidKeyBigId(const CmsKey& key) {
    return key.Length >= 16;
}
// Only the prefix is required; the inner key may be empty or short.
bool IsValidKeyMeta(const CmsKey& key) {
    return key.Length >= kRefs1MetaPrefix;
}
bool IsValidKeyParentChild(const CmsKey& key) {
    return key.Length >= 32;
}
// Used for Str and Pair, whose comparisons accept an empty key as a start.
bool IsValidKeyTrue(const CmsKey&) {
    return true;
}

}  // namespace VOZD
