// On-disk records of an NT registry hive. All fields are little-endian and
// are read and written through base/byte_order.h; the structs give the
// layout and the sizes, the k* constants the field offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_order.h"

namespace reg {

inline constexpr uint32_t kNoCell = 0xFFFFFFFF;
inline constexpr uint32_t kBaseBlockSize = 4096;
inline constexpr uint32_t kHeaderBytes = 512;
inline constexpr uint32_t kBinHeaderSize = 32;
inline constexpr uint32_t kMaxInlineData = 4;
inline constexpr uint32_t kMaxValueData = 16344;
inline constexpr uint32_t kInlineFlag = 0x80000000;

struct regf_header {
    uint8_t signature[4];  // "regf"
    uint32_t primarySeq;
    uint32_t secondarySeq;
    uint64_t timeStamp;
    uint32_t major;
    uint32_t minor;
    uint32_t fileType;
    uint32_t fileFormat;
    uint32_t rootCell;
    uint32_t binsSize;
    uint32_t clustering;
    uint8_t fileName[64];
    uint8_t reserved[396];
    uint32_t checksum;
} __attribute__((packed));
static_assert(sizeof(regf_header) == kHeaderBytes);

struct hbin_page {
    uint8_t signature[4];  // "hbin"
    uint32_t binOffset;
    uint32_t binSize;
    uint8_t reserved[16];
    uint32_t spare;
} __attribute__((packed));
static_assert(sizeof(hbin_page) == kBinHeaderSize);

struct hcell {
    int32_t size;  // negative: allocated
} __attribute__((packed));
static_assert(sizeof(hcell) == 4);

// Offsets below count from the cell contents, 4 bytes after the size.
struct nk_key {
    uint8_t signature[2];  // "nk"
    uint16_t flags;
    uint64_t timeStamp;
    uint32_t access;
    uint32_t parent;
    uint32_t subkeys;
    uint32_t volatileSubkeys;
    uint32_t subkeyIndex;
    uint32_t volatileIndex;
    uint32_t values;
    uint32_t valueList;
    uint32_t security;
    uint32_t classCell;
    uint32_t maxSubkeyName;
    uint32_t maxSubkeyClass;
    uint32_t maxValueName;
    uint32_t maxValueData;
    uint32_t work;
    uint16_t nameLength;
    uint16_t classLength;
} __attribute__((packed));
static_assert(sizeof(nk_key) == 76);

struct vk_key {
    uint8_t signature[2];  // "vk"
    uint16_t nameLength;
    uint32_t dataSize;
    uint32_t data;
    uint32_t type;
    uint16_t flags;
    uint16_t spare;
} __attribute__((packed));
static_assert(sizeof(vk_key) == 20);

struct sk_key {
    uint8_t signature[2];  // "sk"
    uint16_t reserved;
    uint32_t next;
    uint32_t prev;
    uint32_t refCount;
    uint32_t descriptorLength;
} __attribute__((packed));
static_assert(sizeof(sk_key) == 20);

// lf, lh, li and ri: signature, count, then the entries.
struct index_key {
    uint8_t signature[2];
    uint16_t count;
} __attribute__((packed));
static_assert(sizeof(index_key) == 4);

struct db_key {
    uint8_t signature[2];  // "db"
    uint16_t segments;
    uint32_t segmentList;
} __attribute__((packed));
static_assert(sizeof(db_key) == 8);

#define REG_FIELD(rec, field) uint32_t(offsetof(rec, field))

inline constexpr uint16_t kNkRoot = 0x0004;
inline constexpr uint16_t kNkNoDelete = 0x0008;
inline constexpr uint16_t kNkCompressed = 0x0020;
inline constexpr uint16_t kNkLink = 0x0002;
inline constexpr uint16_t kNkPredefined = 0x0040;
inline constexpr uint16_t kVkCompressed = 0x0001;

inline constexpr uint16_t Sig(char a, char b) {
    return uint16_t(uint8_t(a) | uint8_t(b) << 8);
}
inline constexpr uint16_t kSigNk = Sig('n', 'k');
inline constexpr uint16_t kSigVk = Sig('v', 'k');
inline constexpr uint16_t kSigSk = Sig('s', 'k');
inline constexpr uint16_t kSigLf = Sig('l', 'f');
inline constexpr uint16_t kSigLh = Sig('l', 'h');
inline constexpr uint16_t kSigLi = Sig('l', 'i');
inline constexpr uint16_t kSigRi = Sig('r', 'i');
inline constexpr uint16_t kSigDb = Sig('d', 'b');

// XOR of the first 127 words; 0 is stored as 1, all ones as all ones but 1.
uint32_t HeaderChecksum(const uint8_t* header);

// Upper-case folding of one UTF-16 unit.
uint16_t FoldChar(uint16_t c);
// How many code points FoldChar changes.
uint32_t FoldedCount();

// A name given to or found in the hive: 8-bit or UTF-16 characters.
struct Name {
    const uint8_t* p = nullptr;
    bool wide = false;
    uint32_t length = 0;  // characters

    uint16_t At(uint32_t i) const { return wide ? base::LoadLe16(p + 2 * i) : p[i]; }
    uint32_t Bytes() const { return wide ? 2 * length : length; }
};

// Fold-and-compare order: negative, 0 or positive.
int CompareNames(const Name& a, const Name& b);
bool FitsCompressed(const Name& n);
// Writes n in its stored form (compressed when it can be); returns the bytes.
uint32_t StoreName(const Name& n, uint8_t* out);
uint32_t StoredNameBytes(const Name& n);
uint32_t LhHash(const Name& n);
// The 4-byte hint of an lf entry.
void LfHint(const Name& n, uint8_t out[4]);

}  // namespace reg
