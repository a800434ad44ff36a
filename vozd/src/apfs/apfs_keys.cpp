/*
 * Builds search keys byte for byte in the layout that tree nodes store, and compares two such keys
 * as raw bytes. A lookup first turns the tree's subtype and the key's first word into a KeyKind,
 * and CompareKeys then hands both byte strings to the matching class's static Compare. The
 * comparisons work on pointer and length alone, so a key still lying in a node needs no copy into
 * a CApfsKey. The constructors that take a name reject bad input by leaving the key empty, which
 * callers see through Valid().
 */
#include "vozd/src/apfs/apfs_keys.h"

#include <cstring>

namespace VOZD::apfs {

namespace {

// Fields of a key that is shorter than their end read as zero.
uint64_t Field64(const uint8_t* k, size_t length, size_t at) {
    // A field cut off by the key's end keeps the bytes that are there as its low-order part. With
    // length 12 and at 8, four bytes are copied and the upper four stay zero.
    if (length < at + 8) {
        uint8_t tmp[8] = {};
        if (length > at) {
            std::memcpy(tmp, k + at, length - at);
        }
        return Le64(tmp);
    }
    return Le64(k + at);
}

uint32_t Field32(const uint8_t* k, size_t length, size_t at) {
    if (length < at + 4) {
        uint8_t tmp[4] = {};
        if (length > at) {
            std::memcpy(tmp, k + at, length - at);
        }
        return Le32(tmp);
    }
    return Le32(k + at);
}

// Returns a sign instead of a difference, because the difference of two unsigned 64-bit values
// would wrap or be cut when narrowed to int.
template <class T>
int Order(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// First words: the object id, then the record type.
int CompareWords(uint64_t a, uint64_t b) {
    // The words can't be compared as plain integers, since the type sits in the top four bits and
    // would outweigh the id. Id 5 with type 9 must sort before id 6 with type 3, although its word
    // is the larger number. Id first keeps the records of one object next to each other.
    const int byId = Order(KeyWordId(a), KeyWordId(b));
    return byId != 0 ? byId : Order(KeyWordType(a), KeyWordType(b));
}

// Bytewise, unsigned; a name that is a prefix of the other sorts first.
int CompareNames(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
    const size_t n = aLength < bLength ? aLength : bLength;
    const int c = n != 0 ? std::memcmp(a, b, n) : 0;
    if (c != 0) {
        return c < 0 ? -1 : 1;
    }
    return Order(aLength, bLength);
}

// The name of a key with its length at `lengthAt` (masked) and its bytes
// from `nameAt`, cut to what the key holds.
size_t NameLength(size_t declared, size_t keyLength, size_t nameAt) {
    // The declared length comes from the key itself and may exceed what is stored. With 20
    // declared, a key of 18 bytes and the name at 10, the result is 8.
    const size_t room = keyLength > nameAt ? keyLength - nameAt : 0;
    return declared < room ? declared : room;
}

}  // namespace

KeyKind SearchKeyKind(uint32_t subtype, uint64_t word, bool simple, api::IBaseLog* log) {
    if (simple) {
        return KeyKind::kSimple;
    }
    switch (subtype) {
        case kSubtypeFreeQueue:
        case kSubtypeExtentRef:
            return KeyKind::kSimple;
        case kSubtypeOmap:
            return KeyKind::kLocation;
        case kSubtypeFsTree:
            // Only file-system trees carry a record type in the word, so it is looked at in this
            // case alone.
            switch (KeyWordType(word)) {
                case kRecXattr:
                    return KeyKind::kSimpleNames;
                case kRecSiblingLink:
                    return KeyKind::kHardlink;
                case kRecFileExtent:
                    return KeyKind::kExtent;
                case kRecDirRecord:
                    return KeyKind::kEntry;
                case kRecInode:
                case kRecDstreamId:
                case kRecSiblingMap:
                    return KeyKind::kSimple;
                default:
                    if (log != nullptr) {
                        log->Trace(api::kLogWarning, 0,
                                   "FindDataIndex: Unknown KeyType=0x%x, use default "
                                   "CSimpleSearchKey for fsroot tree",
                                   unsigned(KeyWordType(word)));
                    }
                    // Under this fallback, records that share id and type compare as equal,
                    // whatever follows the first word.
                    return KeyKind::kSimple;
            }
        default:
            if (log != nullptr) {
                log->Trace(api::kLogWarning, 0,
                           "FindDataIndex: Unknown ContentType=0x%x, use default CSimpleSearchKey",
                           unsigned(subtype));
            }
            return KeyKind::kSimple;
    }
}

int CompareKeys(KeyKind kind, const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
    switch (kind) {
        case KeyKind::kSimple:
            return CSimpleSearchKey::Compare(a, aLength, b, bLength, false);
        case KeyKind::kSimpleNames:
            return CSimpleSearchKey::Compare(a, aLength, b, bLength, true);
        case KeyKind::kLocation:
            return CLocationSearchKey::Compare(a, aLength, b, bLength);
        case KeyKind::kExtent:
            return CExtentSearchKey::Compare(a, aLength, b, bLength);
        case KeyKind::kHardlink:
            return CHardlinkSearchKey::Compare(a, aLength, b, bLength);
        case KeyKind::kEntry:
            return CEntrySearchKey::Compare(a, aLength, b, bLength);
    }
    // Reached only with a value outside the enumerators; it counts as equal.
    return 0;
}

bool CApfsKey::Assign(const void* data, size_t length) {
    if (data == nullptr || length > kMaxKeyLength) {
        m_length = 0;
        std::memset(m_data, 0, sizeof(m_data));
        return false;
    }
    std::memcpy(m_data, data, length);
    // Clearing the tail removes bytes of a longer key held before, and lets Word() read eight
    // bytes even when fewer were assigned.
    std::memset(m_data + length, 0, sizeof(m_data) - length);
    m_length = uint16_t(length);
    return true;
}

CSimpleSearchKey::CSimpleSearchKey(uint64_t word) {
    SetWord(word);
    m_length = 8;
}

CSimpleSearchKey::CSimpleSearchKey(uint64_t id, uint8_t type, const void* name, uint16_t length) {
    // Returning here leaves m_length at 0, so Valid() is false. The name may take up to 269 - 10 =
    // 259 bytes.
    if (kXattrKeyName + size_t(length) > kMaxKeyLength || (name == nullptr && length != 0)) {
        return;
    }
    SetWord(KeyWord(id, type));
    Put16(m_data + kXattrKeyNameLength, length);
    if (length != 0) {
        std::memcpy(m_data + kXattrKeyName, name, length);
    }
    m_length = uint16_t(kXattrKeyName + length);
}

int CSimpleSearchKey::Compare(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength,
                              bool names) {
    const int c = CompareWords(Field64(a, aLength, 0), Field64(b, bLength, 0));
    if (c != 0 || !names) {
        return c;
    }
    const size_t an =
        NameLength(Field32(a, aLength, kXattrKeyNameLength) & 0xFFFF, aLength, kXattrKeyName);
    const size_t bn =
        NameLength(Field32(b, bLength, kXattrKeyNameLength) & 0xFFFF, bLength, kXattrKeyName);
    // The pointer moves to the name only when there is one, so it is never formed past the end of
    // a short key.
    return CompareNames(a + (an != 0 ? kXattrKeyName : 0), an, b + (bn != 0 ? kXattrKeyName : 0),
                        bn);
}

CLocationSearchKey::CLocationSearchKey(uint64_t oid, uint64_t xid) {
    Put64(m_data + kOmapKeyOid, oid);
    Put64(m_data + kOmapKeyXid, xid);
    m_length = kOmapKeySize;
}

int CLocationSearchKey::Compare(const uint8_t* a, size_t aLength, const uint8_t* b,
                                size_t bLength) {
    // The object id is compared as a full 64-bit value, not through CompareWords, because an
    // object-map key has no type in its high bits. Entries of one object then follow each other by
    // ascending transaction id.
    const int c = Order(Field64(a, aLength, kOmapKeyOid), Field64(b, bLength, kOmapKeyOid));
    return c != 0 ? c : Order(Field64(a, aLength, kOmapKeyXid), Field64(b, bLength, kOmapKeyXid));
}

CExtentSearchKey::CExtentSearchKey(uint64_t id, uint64_t logicalOffset) {
    SetWord(KeyWord(id, kRecFileExtent));
    Put64(m_data + kExtentKeyOffset, logicalOffset);
    m_length = 16;
}

int CExtentSearchKey::Compare(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
    const int c = CompareWords(Field64(a, aLength, 0), Field64(b, bLength, 0));
    return c != 0 ? c
                  : Order(Field64(a, aLength, kExtentKeyOffset),
                          Field64(b, bLength, kExtentKeyOffset));
}

CHardlinkSearchKey::CHardlinkSearchKey(uint64_t id, uint64_t siblingId) {
    SetWord(KeyWord(id, kRecSiblingLink));
    Put64(m_data + kSiblingKeyId, siblingId);
    m_length = 16;
}

int CHardlinkSearchKey::Compare(const uint8_t* a, size_t aLength, const uint8_t* b,
                                size_t bLength) {
    const int c = CompareWords(Field64(a, aLength, 0), Field64(b, bLength, 0));
    return c != 0 ? c
                  : Order(Field64(a, aLength, kSiblingKeyId), Field64(b, bLength, kSiblingKeyId));
}

CEntrySearchKey::CEntrySearchKey(uint64_t parentId, uint32_t hash, const void* name,
                                 uint16_t length) {
    // The total key length is the tighter limit: 269 - 12 leaves 257 bytes for the name, well
    // below the 1023 the length bits can hold.
    if (length > kDrecLengthMask || kDrecKeyName + size_t(length) > kMaxKeyLength ||
        (name == nullptr && length != 0)) {
        return;
    }
    SetWord(KeyWord(parentId, kRecDirRecord));
    // Hash and length share one word. Hash 0x12345 with length 6 gives 0x12345 << 10 | 6 =
    // 0x48D1406. The mask drops hash bits above the low 22.
    Put32(m_data + kDrecKeyLengthHash, (hash & kDrecHashMask) << kDrecHashShift | length);
    if (length != 0) {
        std::memcpy(m_data + kDrecKeyName, name, length);
    }
    m_length = uint16_t(kDrecKeyName + length);
}

int CEntrySearchKey::Compare(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
    const int c = CompareWords(Field64(a, aLength, 0), Field64(b, bLength, 0));
    if (c != 0) {
        return c;
    }
    const uint32_t aField = Field32(a, aLength, kDrecKeyLengthHash);
    const uint32_t bField = Field32(b, bLength, kDrecKeyLengthHash);
    // The hash decides before the name does, so the entries of a directory are not in alphabetical
    // order. Shifting the length away keeps it from influencing this step.
    const int byHash = Order(aField >> kDrecHashShift, bField >> kDrecHashShift);
    if (byHash != 0) {
        return byHash;
    }
    const size_t an = NameLength(aField & kDrecLengthMask, aLength, kDrecKeyName);
    const size_t bn = NameLength(bField & kDrecLengthMask, bLength, kDrecKeyName);
    // A declared length of 0 on either side matches every name with this hash. The test uses the
    // declared length, not the clamped one: a key that declares a name but is cut off before it
    // must not act as this wildcard, and sorts as an empty name instead.
    if ((aField & kDrecLengthMask) == 0 || (bField & kDrecLengthMask) == 0) {
        return 0;
    }
    return CompareNames(a + (an != 0 ? kDrecKeyName : 0), an, b + (bn != 0 ? kDrecKeyName : 0), bn);
}

}  // namespace VOZD::apfs
