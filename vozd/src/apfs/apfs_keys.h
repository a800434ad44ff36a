// Record keys of the APFS trees as their nodes store them, and the orders
// the trees keep them in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "vozd/src/apfs/apfs_object.h"

namespace VOZD::apfs {

// Every key starts with a 64-bit word: an object id in the low 60 bits and,
// in a file-system tree, the record type in the high 4.
inline constexpr int kRecordTypeShift = 60;
inline constexpr uint64_t kObjIdMask = 0x0FFFFFFFFFFFFFFFull;

// Record types of a file-system tree.
inline constexpr uint8_t kRecSnapMetadata = 1;
inline constexpr uint8_t kRecExtent = 2;
inline constexpr uint8_t kRecInode = 3;
inline constexpr uint8_t kRecXattr = 4;
inline constexpr uint8_t kRecSiblingLink = 5;
inline constexpr uint8_t kRecDstreamId = 6;
inline constexpr uint8_t kRecCryptoState = 7;
inline constexpr uint8_t kRecFileExtent = 8;
inline constexpr uint8_t kRecDirRecord = 9;
inline constexpr uint8_t kRecDirStats = 10;
inline constexpr uint8_t kRecSnapName = 11;
inline constexpr uint8_t kRecSiblingMap = 12;
inline constexpr uint8_t kRecFileInfo = 13;

inline constexpr uint64_t KeyWord(uint64_t id, uint8_t type) {
    return uint64_t(type) << kRecordTypeShift | (id & kObjIdMask);
}
inline constexpr uint64_t KeyWordId(uint64_t word) {
    return word & kObjIdMask;
}
inline constexpr uint8_t KeyWordType(uint64_t word) {
    return uint8_t(word >> kRecordTypeShift);
}

// Key-record layouts (byte offsets in the key).
// Extended attribute: u16 name length (with its NUL), then the name.
inline constexpr size_t kXattrKeyNameLength = 8;
inline constexpr size_t kXattrKeyName = 10;
// Directory record: u32 name length (low 10 bits) and hash (high 22 bits),
// then the name with its NUL.
inline constexpr size_t kDrecKeyLengthHash = 8;
inline constexpr size_t kDrecKeyName = 12;
inline constexpr uint32_t kDrecLengthMask = 0x3FF;
inline constexpr int kDrecHashShift = 10;
inline constexpr uint32_t kDrecHashMask = 0x3FFFFF;
// File extent: u64 logical offset. Sibling link: u64 sibling id.
inline constexpr size_t kExtentKeyOffset = 8;
inline constexpr size_t kSiblingKeyId = 8;
// Object map: key (object id, transaction id), value (flags, size, block).
inline constexpr size_t kOmapKeyOid = 0;
inline constexpr size_t kOmapKeyXid = 8;
inline constexpr size_t kOmapKeySize = 16;
inline constexpr size_t kOmapValueFlags = 0;
inline constexpr size_t kOmapValueSize = 4;
inline constexpr size_t kOmapValueBlock = 8;
inline constexpr size_t kOmapValueLength = 16;
inline constexpr uint32_t kOmapValueEncrypted = 4;

// Longest key a record may have (a 255-byte name with its NUL and header).
inline constexpr uint16_t kMaxKeyLength = 269;

// The orders of keys.
enum class KeyKind : uint8_t {
    kSimple,       // the first word: id, then type
    kSimpleNames,  // extended attributes: the first word, then the names
    kLocation,     // object maps: object id as a whole, then transaction id
    kExtent,       // the first word, then the logical offset
    kHardlink,     // the first word, then the sibling id
    kEntry,        // the first word, then the hash, then the names
};

// The order a search in a tree of `subtype` uses for a key whose first word
// is `word`; `simple` forces the first word alone. Unknown kinds are traced.
KeyKind SearchKeyKind(uint32_t subtype, uint64_t word, bool simple, api::IBaseLog* log);

// The key `a` against the key `b` in the order of `kind`: < 0 before, 0
// equal, > 0 after. Fields past a key's length read as zero, so a short key
// from a damaged node is never read beyond its end.
int CompareKeys(KeyKind kind, const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength);

// A record key held by value, as a node stores it. Longer than
// kMaxKeyLength: the key is empty and not valid.
class CApfsKey {
public:
    CApfsKey() = default;
    CApfsKey(const void* data, size_t length) { Assign(data, length); }

    bool Assign(const void* data, size_t length);
    bool Valid() const { return m_length >= 8; }
    const uint8_t* Data() const { return m_data; }
    uint16_t Length() const { return m_length; }
    uint64_t Word() const { return Le64(m_data); }
    uint64_t Id() const { return KeyWordId(Word()); }
    uint8_t Type() const { return KeyWordType(Word()); }

protected:
    void SetWord(uint64_t word) { Put64(m_data, word); }

    uint8_t m_data[kMaxKeyLength + 3] = {};
    uint16_t m_length = 0;
};

// The first word alone; or an extended attribute's key with its name.
class CSimpleSearchKey : public CApfsKey {
public:
    explicit CSimpleSearchKey(uint64_t word);
    CSimpleSearchKey(uint64_t id, uint8_t type) : CSimpleSearchKey(KeyWord(id, type)) {}
    // `name` of `length` bytes, its NUL included.
    CSimpleSearchKey(uint64_t id, uint8_t type, const void* name, uint16_t length);

    static int Compare(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength,
                       bool names);
};

// An object-map key.
class CLocationSearchKey : public CApfsKey {
public:
    CLocationSearchKey(uint64_t oid, uint64_t xid);

    static int Compare(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength);
};

// A file extent's key.
class CExtentSearchKey : public CApfsKey {
public:
    CExtentSearchKey(uint64_t id, uint64_t logicalOffset);

    static int Compare(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength);
};

// A sibling link's key.
class CHardlinkSearchKey : public CApfsKey {
public:
    CHardlinkSearchKey(uint64_t id, uint64_t siblingId);

    static int Compare(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength);
};

// A directory record's key. Name length 0 finds any record of the hash.
class CEntrySearchKey : public CApfsKey {
public:
    // `name` of `length` bytes, its NUL included (at most 1023).
    CEntrySearchKey(uint64_t parentId, uint32_t hash, const void* name, uint16_t length);

    static int Compare(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength);
};

}  // namespace VOZD::apfs
