// Key comparison, director keys and key tests of the ReFS 3.x key types,
// over plain keys: no expression or volume is needed here.
#include "vozd/src/refs/refs3/refs3_keys.h"

#include "vozd/src/refs/refs_key_fields.h"

#include <cstring>

namespace VOZD {

namespace {

using namespace refs_keys;

// The length of a short range: a u32 in a 12-byte key, else a u64.
uint64_t SRangeLength(const CmsKey& key) {
    // The key length picks the field width, so a 16-byte director made from a 12-byte key still
    // reads back its length of 1.
    return key.Length == 12 ? uint64_t{U32(key, 8)} : U64(key, 8);
}

// The room of a director row: key then the 40-byte child reference (zeroed;
// the B+ table fills it).
Result MakeDirector(CmsRowWithBuffer* out, uint32_t keyLength) {
    const Result status = out->NewLength(keyLength, kRefs3DirectorValue, 0, 0);
    if (status == api::kOk) {
        std::memset(out->ValueBuffer(), 0, kRefs3DirectorValue);
    }
    return status;
}

// The left page's last key is a valid director as it stands: a key equal to the director belongs
// to the left page, and the right page's keys sort after it.
Result CopyLeft(CmsRowWithBuffer* out, const CmsKey& left) {
    const Result status = MakeDirector(out, left.Length);
    if (status == api::kOk && left.Length != 0) {
        std::memcpy(out->KeyBuffer(), left.Data, left.Length);
    }
    return status;
}

Result Director16(CmsRowWithBuffer* out, uint64_t start, uint64_t length) {
    const uint64_t run[2] = {start, length};
    const Result status = MakeDirector(out, sizeof(run));
    if (status == api::kOk) {
        std::memcpy(out->KeyBuffer(), run, sizeof(run));
    }
    return status;
}

// Key types an inner Meta key may have: every rule but Meta itself.
bool IsInnerType(uint32_t type) {
    // Leaving out Meta keeps CompareKeys and BuildDirectorKey from nesting more than one level.
    return (type >= MS_KEY_ULONGLONG && type <= MS_KEY_SRANGE && type != MS_KEY_META) ||
           type == MS_KEY_COUNT_MAP || type == MS_KEY_TABLE_PATH;
}

// Component i of a table path key, or false when it cannot be located.
bool PathComponent(const CmsKey& key, uint32_t index, CmsKey* out) {
    if (key.Data == nullptr || key.Length < sizeof(SmsTablePath)) {
        return false;
    }
    const SmsValuePointer* vp = nullptr;
    const SmsTablePathComponent* component = nullptr;
    if (GetTableKeyComponent(key.Data, key.Length, reinterpret_cast<const SmsTablePath*>(key.Data),
                             index, &vp, &component) != api::kOk) {
        return false;
    }
    uint32_t length = 0;
    std::memcpy(&length, reinterpret_cast<const uint8_t*>(vp) + 4, 4);
    *out = CmsKey{length, reinterpret_cast<const uint8_t*>(component)};
    return true;
}

int32_t CompareTablePaths(const CmsKey& search, const CmsKey& row) {
    const uint32_t searchCount = U32(search, 0);
    const uint32_t rowCount = U32(row, 0);
    const uint32_t n = searchCount < rowCount ? searchCount : rowCount;
    for (uint32_t i = 0; i < n; ++i) {
        CmsKey a{};
        CmsKey b{};
        // A component that cannot be located makes the keys equal.
        if (!PathComponent(search, i, &a) || !PathComponent(row, i, &b)) {
            return 0;
        }
        // Components are ordered by their leading u32, then by length, and only then by their
        // bytes. The byte loop runs only for equal lengths, so j stays inside both.
        int32_t o = Order(U32(a, 0), U32(b, 0));
        if (o == 0) {
            o = Order(a.Length, b.Length);
        }
        for (uint32_t j = kRefs3PathComponentMin; o == 0 && j < a.Length; ++j) {
            o = Order(a.Data[j], b.Data[j]);
        }
        if (o != 0) {
            return o;
        }
    }
    // When all shared components match, the path with fewer components sorts first.
    return Order(searchCount, rowCount);
}

}  // namespace

// Offsets in the path header and in the value pointers count from buffer, not from path, which may
// lie further inside it. Both outputs are optional and are cleared first, so they are null after
// any failure.
Result GetTableKeyComponent(const void* buffer, uint32_t length, const SmsTablePath* path,
                            uint32_t index, const SmsValuePointer** valuePointer,
                            const SmsTablePathComponent** component) {
    if (valuePointer != nullptr) {
        *valuePointer = nullptr;
    }
    if (component != nullptr) {
        *component = nullptr;
    }
    const auto* base = static_cast<const uint8_t*>(buffer);
    const auto* at = reinterpret_cast<const uint8_t*>(path);
    if (base == nullptr || at == nullptr || at < base ||
        uint64_t(at - base) + sizeof(SmsTablePath) > length) {
        return api::kNtDiskCorrupt;
    }
    SmsTablePath header;
    std::memcpy(&header, at, sizeof(header));
    if (index >= header.ComponentCount) {
        return api::kNtInvalidParameter;
    }
    // Checking the end of the whole pointer array covers every index below the count. With an
    // offset of 16 and 3 components the array ends at byte 40, and index 2 starts at 32.
    const uint64_t arrayEnd =
        uint64_t{header.ValuePointerOffset} + uint64_t{header.ComponentCount} * 8;
    if (arrayEnd > length) {
        return api::kNtDiskCorrupt;
    }
    const uint8_t* vp = base + header.ValuePointerOffset + uint64_t{index} * 8;
    SmsValuePointer pointer;
    std::memcpy(&pointer, vp, sizeof(pointer));
    if (pointer.Length < kRefs3PathComponentMin ||
        uint64_t{pointer.Offset} + pointer.Length > length) {
        return api::kNtDiskCorrupt;
    }
    if (valuePointer != nullptr) {
        *valuePointer = reinterpret_cast<const SmsValuePointer*>(vp);
    }
    if (component != nullptr) {
        *component = reinterpret_cast<const SmsTablePathComponent*>(base + pointer.Offset);
    }
    return api::kOk;
}

// Types are split over two tables: the first is indexed by the type itself, the second by its
// distance from kRefs3KeyRuleBase2. Type 0 and values outside both ranges give null.
const SmsKeyRule* CmsKeyRules::RuleOfType(uint32_t keyType) {
    if (keyType >= 1 && keyType < kRefs3KeyRuleCount) {
        return &KeyRuleTable[keyType];
    }
    if (keyType >= kRefs3KeyRuleBase2 && keyType < kRefs3KeyRuleBase2 + kRefs3KeyRuleCount2) {
        return &KeyRuleTable2[keyType - kRefs3KeyRuleBase2];
    }
    return nullptr;
}

const SmsKeyRule* CmsKeyRules::SelectRule(uint32_t keyType, uint32_t propertyFlags) {
    // The property flag wins over the key type, which is then not even checked. Comparing such
    // keys relies on InnerKeyType in the key context instead.
    if ((propertyFlags & kRefs3PropertyMetaKeys) != 0) {
        return &KeyRuleTable[MS_KEY_META];
    }
    return RuleOfType(keyType);
}

// Names are ordered by upcased units, then by length, and by exact units only as the last step.
// Names differing only in case thus sort next to each other: "ab" and "AB" tie in the first pass,
// then 0x61 against 0x41 puts "ab" after. Lengths are in bytes, and an odd last byte is ignored.
int32_t CmsKeyRules::CompareUnicode(const uint16_t* upcase, uint32_t flags, const uint8_t* search,
                                    uint32_t searchBytes, const uint8_t* row, uint32_t rowBytes) {
    const uint32_t su = search != nullptr ? searchBytes / 2 : 0;
    const uint32_t ru = row != nullptr ? rowBytes / 2 : 0;
    const uint32_t n = su < ru ? su : ru;
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t o = Order(Up(upcase, Unit(search, i)), Up(upcase, Unit(row, i)));
        if (o != 0) {
            return o;
        }
    }
    if (su != ru) {
        return su < ru ? -1 : 1;
    }
    // Ignoring case makes such names equal, so the exact pass must be skipped.
    if ((flags & kRefs3ExprIgnoreCase) != 0) {
        return 0;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t o = Order(Unit(search, i), Unit(row, i));
        if (o != 0) {
            return o;
        }
    }
    return 0;
}

// The arguments are not interchangeable: for the two range types the search key is a point and the
// row key an extent, and for pairs the row decides how payloads are compared.
int32_t CmsKeyRules::CompareKeys(uint32_t type, const SmsKeyContext& context, const CmsKey& search,
                                 const CmsKey& row) {
    switch (type) {
        case MS_KEY_ULONGLONG:
            return Order(U64(search, 0), U64(row, 0));
        case MS_KEY_ULONG:
            return Order(U32(search, 0), U32(row, 0));
        case MS_KEY_RANGE: {
            const uint64_t p = U64(search, 0);
            const uint64_t start = U64(row, 0);
            if (p < start) {
                return -1;
            }
            // Subtracting avoids the overflow start + length could have. For row {100, 10}, 99
            // gives -1, 109 gives 0 and 110 gives 1; the length in the search key plays no part.
            return p - start >= U64(row, 8) ? 1 : 0;
        }
        case MS_KEY_SIZE_FIRST: {
            // The u16 at byte 14 ranks above the u64 at byte 0, so keys group by it first.
            const int32_t o = Order(U16(search, 14), U16(row, 14));
            return o != 0 ? o : Order(U64(search, 0), U64(row, 0));
        }
        case MS_KEY_STR:
            return CompareUnicode(context.Upcase, context.Flags, search.Data, search.Length,
                                  row.Data, row.Length);
        case MS_KEY_BIG_ID: {
            // High (bytes 8-15) first, then Low.
            const int32_t o = Order(U64(search, 8), U64(row, 8));
            return o != 0 ? o : Order(U64(search, 0), U64(row, 0));
        }
        case MS_KEY_META: {
            int32_t o = 0;
            // The inner key decides and the u32 at byte 4 of the prefix only breaks ties. With an
            // unsupported inner type, that u32 is the whole comparison.
            if (IsInnerType(context.InnerKeyType)) {
                o = CompareKeys(context.InnerKeyType, context, Tail(search, kRefs3MetaPrefix),
                                Tail(row, kRefs3MetaPrefix));
            }
            return o != 0 ? o : Order(U32(search, 4), U32(row, 4));
        }
        case MS_KEY_PARENT_CHILD: {
            // Each identifier High then Low: parent, then child.
            static constexpr uint32_t kOrder[4] = {8, 0, 24, 16};
            for (uint32_t offset : kOrder) {
                const int32_t o = Order(U64(search, offset), U64(row, offset));
                if (o != 0) {
                    return o;
                }
            }
            return 0;
        }
        case MS_KEY_PAIR: {
            const CmsKey rowPayload = Tail(row, 4);
            // A name-only search key has no 4-byte pair prefix, so it is matched whole against the
            // row's payload and the kinds are not compared.
            if ((context.Flags & kRefs3ExprNameOnly) != 0) {
                return CompareUnicode(context.Upcase, context.Flags, search.Data, search.Length,
                                      rowPayload.Data, rowPayload.Length);
            }
            // With the flag set, a search key of the sentinel kind sorts before whatever row it
            // meets, which leads the search to the lowest position.
            if ((context.Flags & kRefs3ExprPairSentinel) != 0 && search.Length >= 2 &&
                U16(search, 0) == kRefs3PairSentinelKind) {
                return -1;
            }
            const int32_t o = Order(U16(search, 0), U16(row, 0));
            if (o != 0) {
                return o;
            }
            const CmsKey searchPayload = Tail(search, 4);
            if ((U16(row, 2) & kRefs1PairBinary) != 0) {
                return CompareBinaryPayload(searchPayload, rowPayload);
            }
            return CompareUnicode(context.Upcase, context.Flags, searchPayload.Data,
                                  searchPayload.Length, rowPayload.Data, rowPayload.Length);
        }
        case MS_KEY_CONTAINER: {
            // The fields rank from the back: the u32 at byte 12, then the u64 at byte 0, then the
            // u32 at byte 8.
            int32_t o = Order(U32(search, 12), U32(row, 12));
            if (o == 0) {
                o = Order(U64(search, 0), U64(row, 0));
            }
            return o != 0 ? o : Order(U32(search, 8), U32(row, 8));
        }
        case MS_KEY_SRANGE: {
            const uint64_t p = U64(search, 0);
            const uint64_t start = U64(row, 0);
            if (p < start) {
                return -1;
            }
            // Same point-in-extent test as for MS_KEY_RANGE, with the length field's width taken
            // from the row key.
            return p - start >= SRangeLength(row) ? 1 : 0;
        }
        case MS_KEY_COUNT_MAP: {
            const int32_t o = Order(U64(search, 8), U64(row, 8));
            return o != 0 ? o : Order(U64(search, 0), U64(row, 0));
        }
        case MS_KEY_TABLE_PATH:
            return CompareTablePaths(search, row);
        default:
            return 0;
    }
}

// Looks for a short key that sorts after left and before right, so index pages hold less than
// whole names. It raises one unit just behind the common upcased prefix and falls back to a copy
// of left when that does not work. prefixLength bytes are taken from left unchanged.
Result CmsKeyRules::BuildUnicodeStringDirectorKey(const uint16_t* upcase, CmsRowWithBuffer* out,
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
    while (i < n && Up(upcase, Unit(l.Data, i)) == Up(upcase, Unit(r.Data, i))) {
        ++i;
    }
    const uint32_t m = 2 * i;
    // If one name is a prefix of the other, there is no differing unit to raise. Past this test
    // both names have a unit at i, which the reads below need.
    if (m == l.Length || i == lu || i == ru) {
        return CopyLeft(out, left);
    }
    const uint16_t a = Up(upcase, Unit(l.Data, i));
    const uint16_t b = Up(upcase, Unit(r.Data, i));
    uint32_t units = 0;
    uint16_t last = 0;
    if (int32_t(b) - int32_t(a) >= 2) {
        const uint16_t c = uint16_t(Unit(l.Data, i) + 1);
        const uint16_t uc = Up(upcase, c);
        // The raised unit is checked after upcasing, since it may fold downwards: 0x60 + 1 is "a",
        // which upcases to 0x41 and would sort before left. For "apple" and "cat" the result is
        // "b", between "A" and "C".
        if (uc > a && uc < b) {
            units = i + 1;
            last = c;
        }
    } else if (l.Length >= m + 4) {
        // The units are neighbours with no room between them, so left's unit stays and the one
        // behind it is raised: "apple" and "banana" give "aq". 0xFFFF is excluded because adding 1
        // would wrap to 0.
        const uint16_t next = Unit(l.Data, i + 1);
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
    // All but the last unit come from left in its original case; the raised unit then completes
    // the key.
    std::memcpy(key, left.Data, prefixLength + 2 * (units - 1));
    std::memcpy(key + prefixLength + 2 * (units - 1), &last, 2);
    return api::kOk;
}

// The director has to satisfy left <= director < right in the order of CompareKeys, or searches
// descend into the wrong page. MS_KEY_META recurses once for its inner key.
Result CmsKeyRules::BuildDirectorKey(uint32_t type, const SmsKeyContext& context,
                                     api::IBaseMemoryManager* mm, CmsRowWithBuffer* out,
                                     const CmsKey& left, const CmsKey& right) {
    if (out == nullptr) {
        return api::kNtInvalidParameter;
    }
    switch (type) {
        case MS_KEY_ULONGLONG:
        case MS_KEY_ULONG:
        case MS_KEY_SIZE_FIRST:
        case MS_KEY_BIG_ID:
        case MS_KEY_PARENT_CHILD:
        case MS_KEY_CONTAINER:
        case MS_KEY_COUNT_MAP:
            return CopyLeft(out, left);
        case MS_KEY_RANGE:
            // An extent's director is its last cluster with length 1. Left {100, 10} gives {109,
            // 1}: a search for 109 compares equal and stays left, 110 compares greater and goes
            // right.
            return Director16(out, U64(left, 0) + U64(left, 8) - 1, 1);
        case MS_KEY_SRANGE:
            // The result is 16 bytes even for a 12-byte left key: start 50 with length 4 becomes
            // {53, 1}.
            return Director16(out, U64(left, 0) + SRangeLength(left) - 1, 1);
        case MS_KEY_STR:
            return BuildUnicodeStringDirectorKey(context.Upcase, out, left, right, 0);
        case MS_KEY_PAIR: {
            if ((U16(left, 2) & kRefs1PairBinary) != 0) {
                return CopyLeft(out, left);
            }
            const uint16_t leftKind = U16(left, 0);
            const uint16_t rightKind = U16(right, 0);
            if (leftKind == rightKind) {
                return BuildUnicodeStringDirectorKey(context.Upcase, out, left, right, 4);
            }
            // With a gap between the kinds the key uses the one after left's: 0x10 and 0x30 give
            // 0x11. For neighbours such as 0x10 and 0x11 it stays at 0x10, and the 0xFFFF name
            // places it behind left's ordinary names.
            const uint16_t kind =
                uint32_t{rightKind} > uint32_t{leftKind} + 1 ? uint16_t(leftKind + 1) : leftKind;
            const uint16_t key[3] = {kind, 0, 0xFFFF};
            // A left name that itself starts with U+FFFF sorts above that
            // key: left is then the director, or its rows would be looked
            // for in the right page.
            const CmsKey sentinel{sizeof(key), reinterpret_cast<const uint8_t*>(key)};
            SmsKeyContext exact = context;
            // These flags describe a search. Left in place, they would skip the kind comparison or
            // force the result to -1.
            exact.Flags &= ~(kRefs3ExprNameOnly | kRefs3ExprPairSentinel);
            if (CompareKeys(MS_KEY_PAIR, exact, left, sentinel) > 0) {
                return CopyLeft(out, left);
            }
            const Result status = MakeDirector(out, sizeof(key));
            if (status == api::kOk) {
                std::memcpy(out->KeyBuffer(), key, sizeof(key));
            }
            return status;
        }
        case MS_KEY_META: {
            if (!IsInnerType(context.InnerKeyType) || left.Length < kRefs3MetaPrefix) {
                return api::kNtNotSupported;
            }
            // The inner director is built in a row of its own because its length is known only
            // afterwards, and left's prefix must go in front of it.
            CmsRowWithBuffer inner(mm);
            Result status =
                BuildDirectorKey(context.InnerKeyType, context, mm, &inner,
                                 Tail(left, kRefs3MetaPrefix), Tail(right, kRefs3MetaPrefix));
            if (status != api::kOk) {
                return status;
            }
            status = MakeDirector(out, kRefs3MetaPrefix + inner.Row.Key.Length);
            if (status != api::kOk) {
                return status;
            }
            std::memcpy(out->KeyBuffer(), left.Data, kRefs3MetaPrefix);
            if (inner.Row.Key.Length != 0) {
                std::memcpy(out->KeyBuffer() + kRefs3MetaPrefix, inner.Row.Key.Data,
                            inner.Row.Key.Length);
            }
            return api::kOk;
        }
        case MS_KEY_TABLE_PATH:
            // Tables keyed by paths never split into index pages.
            return api::kNtUnsuccessful;
        default:
            return api::kNtNotSupported;
    }
}

// Raises a director when an inserted extent reaches beyond it. Director {109, 1} and inserted
// {105, 10} give last = 114, so the copy becomes {114, 1}. True means out holds the replacement
// row; false means there is none to use.
bool CmsKeyRules::AdjustDirector(uint32_t type, CmsRowWithBuffer* out, const CmsRow& director,
                                 const CmsKey& inserted) {
    uint64_t last = 0;
    if (type == MS_KEY_RANGE) {
        last = U64(inserted, 0) + U64(inserted, 8) - 1;
    } else if (type == MS_KEY_SRANGE) {
        last = U64(inserted, 0) + SRangeLength(inserted) - 1;
    } else {
        return false;
    }
    if (director.Key.Length < 8 || U64(director.Key, 0) >= last) {
        return false;
    }
    if (out == nullptr || out->Copy(director) != api::kOk) {
        return false;
    }
    // Only the first 8 key bytes change; the length and the rest of the copied row stay as they
    // were.
    std::memcpy(out->KeyBuffer(), &last, sizeof(last));
    return true;
}

// Shares its signature with the range variants but has nothing to adjust: it returns false and
// leaves out untouched.
bool CmsKeyRules::AdjustDirectorKeyFalse(CmsTable*, CmsRowWithBuffer*, const CmsRow&,
                                         const CmsKey&) {
    return false;
}
// The key type is fixed here because the shared body needs it to read the inserted extent's
// length.
bool CmsKeyRules::AdjustDirectorKeyRange(CmsTable*, CmsRowWithBuffer* out, const CmsRow& director,
                                         const CmsKey& inserted) {
    return AdjustDirector(MS_KEY_RANGE, out, director, inserted);
}
bool CmsKeyRules::AdjustDirectorKeySRange(CmsTable*, CmsRowWithBuffer* out, const CmsRow& director,
                                          const CmsKey& inserted) {
    return AdjustDirector(MS_KEY_SRANGE, out, director, inserted);
}
// Count map keys compare as points, so an inserted key has no extent that could reach past its
// director.
bool CmsKeyRules::AdjustDirectorKeysCountMap(CmsTable*, CmsRowWithBuffer*, const CmsRow&,
                                             const CmsKey&) {
    return false;
}
bool CmsKeyRules::AdjustDirectorTablePath(CmsTable*, CmsRowWithBuffer*, const CmsRow&,
                                          const CmsKey&) {
    return false;
}

// The minimum lengths in these tests follow the fields CompareKeys reads: a single u64 at byte 0
// here, and for parent-child keys a last u64 at byte 24, hence 32. Longer keys pass.
bool CmsKeyRules::IsValidKeyULONGLONG(const CmsKey& key) {
    return key.Length >= 8;
}
bool CmsKeyRules::IsValidKeyULONG(const CmsKey& key) {
    return key.Length >= 4;
}
bool CmsKeyRules::IsValidKeyRange(const CmsKey& key) {
    return key.Length >= 16;
}
bool CmsKeyRules::IsValidKeySizeFirst(const CmsKey& key) {
    return key.Length >= 16;
}
bool CmsKeyRules::IsValidKeyBigId(const CmsKey& key) {
    return key.Length >= 16;
}
// Only the prefix is checked; the length of the inner key behind it is not judged here.
bool CmsKeyRules::IsValidKeyMeta(const CmsKey& key) {
    return key.Length >= kRefs3MetaPrefix;
}
bool CmsKeyRules::IsValidKeyParentChild(const CmsKey& key) {
    return key.Length >= 32;
}
bool CmsKeyRules::IsValidKeyContainer(const CmsKey& key) {
    return key.Length >= 16;
}
// Exact lengths are needed because SRangeLength chooses between a u32 and a u64 by them. A 14-byte
// key would be read as having a u64 length.
bool CmsKeyRules::IsValidKeySRange(const CmsKey& key) {
    return key.Length == 12 || key.Length == 16;
}
bool CmsKeyRules::IsValidKeysCountMap(const CmsKey& key) {
    return key.Length >= 16;
}
// This tests only the overall length; offsets and component bounds are checked by
// GetTableKeyComponent when a component is located.
bool CmsKeyRules::IsValidTablePath(const CmsKey& key) {
    return key.Length >= 24;
}
// Accepts any key, an empty one included.
bool CmsKeyRules::IsValidKeyTrue(const CmsKey&) {
    return true;
}

}  // namespace VOZD
