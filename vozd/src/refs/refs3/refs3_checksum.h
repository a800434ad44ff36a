// The ReFS 3.x checksum families: metadata and stream rows of operations,
// match-all values, parity.
//
// Metadata pages are checksummed through MetadataChecksumTable, stream data
// through StreamChecksumTable; the row is the checksum kind (0 none, 1 the
// 32-bit family, 2 the 64-bit family). The blob layout is the 1.x one
// (SmsChecksumBlob). Every length and index is 32 bits and computed in 32
// bits, so one call covers less than 4 GiB of data.
//
// The operations read the chunk sizes and buffer shifts from the volume;
// behind them is a volume-free core (CmsChecksumCore) over a
// SmsChecksumGeometry, which the command-line tool and the tests use alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/refs/refs1_checksum.h"
#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

// Checksum kinds: the row of either table.
inline constexpr uint8_t kRefs3ChecksumNone = 0;
inline constexpr uint8_t kRefs3Checksum32 = 1;
inline constexpr uint8_t kRefs3Checksum64 = 2;
inline constexpr uint32_t kRefs3ChecksumRows = 3;
inline constexpr uint32_t kRefs3ChecksumColumns = 25;

// An entry equal to these accepts any data in the stream verify; a computed
// CRC equal to them is stored as the near value instead.
inline constexpr uint32_t kRefs3MatchAll32 = 0xABBAFFFE;
inline constexpr uint32_t kRefs3NearMatchAll32 = 0xABBAFFFF;
inline constexpr uint64_t kRefs3MatchAll64 = 0xABBAFFFFABBAFFFEull;
inline constexpr uint64_t kRefs3NearMatchAll64 = 0xABBAFFFFABBAFFFFull;

// The 32-bit family's chunk, and the stream 64-bit family's.
inline constexpr uint32_t kRefs3Chunk32Shift = 12;
inline constexpr uint32_t kRefs3ChunkS64Shift = 14;
// A blob's entries start behind its 8-byte header.
inline constexpr uint8_t kRefs3BlobHeader = 8;

// Sixteen power sums make a parity block.
inline constexpr uint32_t kRefs3ParityWords = 16;

// The fixed front of a stream run's value, in which the run header lives:
// the run flags carry the checksum kind (0x80 32-bit, 0x100 64-bit) and the
// header length counts these 24 bytes plus the checksum entries behind them.
#pragma pack(push, 4)
struct SmsRunHeader {
    uint64_t FirstContainerCluster;
    uint16_t Flags;
    uint16_t HeaderLength;
    uint64_t FirstVirtualCluster;
    uint32_t ClusterCount;

    uint8_t* Entries() { return reinterpret_cast<uint8_t*>(this) + sizeof(SmsRunHeader); }
    const uint8_t* Entries() const {
        return reinterpret_cast<const uint8_t*>(this) + sizeof(SmsRunHeader);
    }
    // Bytes of the entry area the header length claims (0 when shorter than
    // the fixed part).
    uint32_t EntryBytes() const {
        return HeaderLength > sizeof(SmsRunHeader) ? HeaderLength - uint32_t(sizeof(SmsRunHeader))
                                                   : 0;
    }
};
#pragma pack(pop)
static_assert(sizeof(SmsRunHeader) == 24);
static_assert(offsetof(SmsRunHeader, Flags) == 8);
static_assert(offsetof(SmsRunHeader, HeaderLength) == 10);
static_assert(offsetof(SmsRunHeader, FirstVirtualCluster) == 12);
static_assert(offsetof(SmsRunHeader, ClusterCount) == 20);

inline constexpr uint16_t kRefs3RunChecksum32 = 0x80;
inline constexpr uint16_t kRefs3RunChecksum64 = 0x100;
// Bits a new run header keeps (valid, unbacked, kind, ghosted and transient
// copy are cleared).
inline constexpr uint16_t kRefs3RunHeaderKeep = 0xF44F;

// The kind of a run: 2 with 0x100, else 1 with 0x80, else 0.
inline uint8_t Refs3RunChecksumKind(uint16_t runFlags) {
    if ((runFlags & kRefs3RunChecksum64) != 0) {
        return kRefs3Checksum64;
    }
    return (runFlags & kRefs3RunChecksum32) != 0 ? kRefs3Checksum32 : kRefs3ChecksumNone;
}

// The size-dependent values the families read from the volume.
struct SmsChecksumGeometry {
    uint32_t ClusterShift;           // 12 or 16
    uint32_t MetadataChunkLength;    // the 64-bit metadata family's chunk
    uint32_t MetadataChunkShift;     // log2 of it
    uint32_t BufferShift32;          // the 32-bit family's buffer shift
    uint32_t StreamBufferShift64;    // the stream 64-bit family's
    uint32_t MetadataBufferShift64;  // the metadata 64-bit family's
};

// The volume's values after InitInternals for a cluster size: 4096 and
// 65536 only (false otherwise, out untouched).
bool Refs3ChecksumGeometryForCluster(uint32_t clusterSize, SmsChecksumGeometry* out);

// The volume's own values (refs3_checksum_volume.cpp). A null volume gives
// all zeros, with which the 64-bit metadata family checksums nothing.
SmsChecksumGeometry Refs3ChecksumGeometryOf(const CFileSystemRefs* volume);

// The families of the two tables.
enum SmsChecksumFamilyId : uint8_t {
    kRefs3FamilyNone = 0,
    kRefs3FamilyM32 = 1,
    kRefs3FamilyS32 = 2,  // M32 with the stream verify and match-all
    kRefs3FamilyS64 = 3,
    kRefs3FamilyM64 = 4,
};

// The operations of one family over a geometry, without a volume. Entry
// arrays ("entries") are bare: the caller guarantees they hold what the
// length needs (one entry per chunk, a short tail included); the blob and
// run forms check their own entry areas and answer kNtFileCorrupt rather
// than reach past them.
class CmsChecksumCore {
public:
    static uint32_t ChunkShift(SmsChecksumFamilyId family, const SmsChecksumGeometry& g);
    static uint32_t EntryShift(SmsChecksumFamilyId family);  // 0, 2 or 3
    static uint8_t Kind(SmsChecksumFamilyId family);
    static uint32_t BufferShift(SmsChecksumFamilyId family, const SmsChecksumGeometry& g);
    static uint32_t BufferLength(SmsChecksumFamilyId family, const SmsChecksumGeometry& g);

    // Column 0: data bytes an entry area of n bytes covers.
    static uint32_t MaxBufferLength(SmsChecksumFamilyId family, const SmsChecksumGeometry& g,
                                    uint32_t n);
    // Column 1: entry bytes for k clusters of shift s.
    static uint32_t BytesForLcns(SmsChecksumFamilyId family, const SmsChecksumGeometry& g,
                                 uint32_t k, uint32_t s);
    // Columns 2, 4 and 6: entry bytes of a blob for L data bytes.
    static uint32_t EntryBytes(SmsChecksumFamilyId family, const SmsChecksumGeometry& g,
                               uint32_t length);
    // Columns 3 and 5: entry bytes of a run header for L data bytes.
    static uint32_t RunEntryBytes(SmsChecksumFamilyId family, const SmsChecksumGeometry& g,
                                  uint32_t length);
    // Column 7: entry index of a byte offset.
    static uint32_t EntryIndex(SmsChecksumFamilyId family, const SmsChecksumGeometry& g,
                               uint32_t offset);
    // Column 12: entry bytes a copy covering L data bytes moves.
    static uint32_t CopyBytes(SmsChecksumFamilyId family, const SmsChecksumGeometry& g,
                              uint32_t length);

    static void InitBlob(SmsChecksumFamilyId family, const SmsChecksumGeometry& g, uint32_t length,
                         SmsChecksumBlob* blob);
    // The kind bit is set when setFlags (column 3), left as it is otherwise
    // (column 5).
    static void InitRun(SmsChecksumFamilyId family, const SmsChecksumGeometry& g, uint32_t length,
                        SmsRunHeader* run, bool setFlags);

    // Column 8: one CRC per chunk from entry `index` on. Null data: the
    // 64-bit families store all ones, the 32-bit family leaves the entries.
    static Result Generate(SmsChecksumFamilyId family, const SmsChecksumGeometry& g,
                           const void* data, uint32_t length, uint32_t index, void* entries);
    // Column 9: the same into a blob's entries.
    static Result GenerateBlob(SmsChecksumFamilyId family, const SmsChecksumGeometry& g,
                               const void* data, uint32_t length, uint32_t index,
                               SmsChecksumBlob* blob);
    // Column 12: moves CopyBytes(L) bytes of entries (overlap allowed).
    static Result Copy(SmsChecksumFamilyId family, const SmsChecksumGeometry& g,
                       uint32_t sourceIndex, const void* source, uint32_t length,
                       uint32_t targetIndex, void* target);
    static Result CopyBlob(SmsChecksumFamilyId family, const SmsChecksumGeometry& g,
                           uint32_t sourceIndex, const SmsChecksumBlob* source, uint32_t length,
                           uint32_t targetIndex, SmsChecksumBlob* target);
    // Column 14: the entries covering L bytes from `index` merged at
    // position p into a parity block (sixteen words of the entry width).
    static Result Merge(SmsChecksumFamilyId family, const SmsChecksumGeometry& g, uint32_t index,
                        const void* entries, uint32_t length, uint32_t position, void* parity);
    // Column 15. The metadata form as the 1.x verify (firstBad and
    // badLength both or neither). The stream forms (S32, S64) take
    // match-all entries: *modeOrBadLength 0 becomes 1 when one is met, 2
    // asks to store the computed CRCs into them, 1 leaves them; after a
    // mismatch the same word holds the bad length.
    static Result Verify(SmsChecksumFamilyId family, const SmsChecksumGeometry& g, const void* data,
                         uint32_t length, uint32_t index, void* entries, uint32_t* firstBad,
                         uint32_t* modeOrBadLength);
    // Columns 21 and 22: (L >> chunk shift) match-all entries from `index`
    // when L covers a chunk; nothing otherwise. None: kNtNotSupported.
    static Result SetMatchallBlob(SmsChecksumFamilyId family, const SmsChecksumGeometry& g,
                                  uint32_t index, SmsChecksumBlob* blob, uint32_t length);
    static Result SetMatchallRun(SmsChecksumFamilyId family, const SmsChecksumGeometry& g,
                                 uint32_t index, SmsRunHeader* run, uint32_t length);
};

// Parity over 32-bit entries in GF(2^32) (x^32 + x^7 + x^3 + x^2 + 1): for
// entry i the multiplier is p + i + 1; word j gains d * a^j.
// Entries are read byte-wise: they need no alignment.
void ParityEncode32(uint32_t position, const void* entries, uint32_t count,
                    uint32_t parity[kRefs3ParityWords]);
// The same over 64-bit entries in GF(2^64) (x^64 + x^4 + x^3 + x + 1).
void ParityEncode64(uint32_t position, const void* entries, uint32_t count,
                    uint64_t parity[kRefs3ParityWords]);
// Products in the two fields (carry-less, reduced as the top bit leaves).
uint32_t Refs3GfMultiply32(uint32_t d, uint32_t a);
uint64_t Refs3GfMultiply64(uint64_t d, uint32_t a);

// One row of the two tables: the twenty-five columns in order.
struct SmsChecksumFamily {
    uint32_t (*CalculateMaxBufferLength)(const CFileSystemRefs* v, uint32_t entryBytes);
    uint32_t (*CalculateBytesForChecksumsLcns)(const CFileSystemRefs* v, uint32_t clusters,
                                               uint32_t shift);
    void (*InitChecksumBlob)(const CFileSystemRefs* v, uint32_t length, SmsChecksumBlob* blob);
    void (*InitChecksumBlobStream)(const CFileSystemRefs* v, uint32_t length, SmsRunHeader* run);
    void (*ResizeChecksumBlob)(const CFileSystemRefs* v, uint32_t length, SmsChecksumBlob* blob);
    void (*ResizeChecksumBlobStream)(const CFileSystemRefs* v, uint32_t length, SmsRunHeader* run);
    uint32_t (*GetChecksumLength)(const CFileSystemRefs* v, uint32_t length);
    uint32_t (*GetChecksumOffset)(const CFileSystemRefs* v, uint32_t offset);
    Result (*GenerateChecksum)(const CFileSystemRefs* v, const void* data, uint32_t length,
                               uint32_t index, void* entries);
    Result (*GenerateChecksumBlobe)(const CFileSystemRefs* v, const void* data, uint32_t length,
                                    uint32_t index, SmsChecksumBlob* blob);
    // Does nothing in every row.
    Result (*GenerateAndMergeChecksum)(const CFileSystemRefs* v, const void* data, uint32_t length,
                                       uint32_t index, void* entries, uint32_t position,
                                       void* parity);
    // Entry i of a blob; null past its entry area.
    void* (*GetChecksumPointer)(SmsChecksumBlob* blob, uint32_t i);
    Result (*CopyChecksum)(const CFileSystemRefs* v, uint32_t sourceIndex, const void* source,
                           uint32_t length, uint32_t targetIndex, void* target);
    Result (*CopyChecksumBlob)(const CFileSystemRefs* v, uint32_t sourceIndex,
                               const SmsChecksumBlob* source, uint32_t length, uint32_t targetIndex,
                               SmsChecksumBlob* target);
    Result (*MergeChecksums)(const CFileSystemRefs* v, uint32_t index, const void* entries,
                             uint32_t length, uint32_t position, void* parity);
    Result (*VerifyChecksum)(const CFileSystemRefs* v, const void* data, uint32_t length,
                             uint32_t index, void* entries, uint32_t* firstBad,
                             uint32_t* modeOrBadLength);
    Result (*AttemptRepairFromChecksum)(void* data, uint32_t length, uint32_t index,
                                        const void* entries);
    uint32_t (*GetChecksumLcnCount)(const CFileSystemRefs* v, const SmsChecksumBlob* blob);
    // Entry i of a blob; 0 past its entry area.
    uint64_t (*GetOneChecksum)(const SmsChecksumBlob* blob, uint32_t i);
    uint32_t (*GetChecksumBufferShift)(const CFileSystemRefs* v);
    uint32_t (*GetChecksumBufferLength)(const CFileSystemRefs* v);
    Result (*SetMatchallChecksum)(const CFileSystemRefs* v, uint32_t index, SmsChecksumBlob* blob,
                                  uint32_t length);
    Result (*SetMatchallChecksumStream)(const CFileSystemRefs* v, uint32_t index, SmsRunHeader* run,
                                        uint32_t length);
    uint32_t (*GetChecksumChunkShift)(const CFileSystemRefs* v);
    uint32_t (*GetChecksumShift)(const CFileSystemRefs* v);
};

// Row 0 of the metadata table is empty (all null): metadata always has a
// checksum; look rows up through the accessors, which refuse it.
extern const SmsChecksumFamily MetadataChecksumTable[kRefs3ChecksumRows];
extern const SmsChecksumFamily StreamChecksumTable[kRefs3ChecksumRows];

// The row of a kind; null for metadata kind 0 and for any kind above 2 (a
// damaged kind byte never indexes the tables).
const SmsChecksumFamily* MetadataChecksumFamilyOf(uint32_t kind);
const SmsChecksumFamily* StreamChecksumFamilyOf(uint32_t kind);

// Copies, through the row's CopyChecksum, the entries that cover clusters
// [first, first + count): source index (first << s) >> c for the volume's
// cluster shift s and the row's chunk shift c, count << s bytes, target
// index 0.
Result CopyChecksumLcns(const SmsChecksumFamily* row, CmsTrCtx* ctx, uint64_t firstCluster,
                        const void* source, uint32_t count, void* target);
// The same with the volume given.
Result CopyChecksumLcns(const SmsChecksumFamily* row, const CFileSystemRefs* volume,
                        uint64_t firstCluster, const void* source, uint32_t count, void* target);

// Checks a blob read from disk before its row is used: a known kind,
// entries behind the header, header plus entries inside the `available`
// bytes the owner holds. 0 or kNtFileCorrupt.
Result Refs3CheckChecksumBlob(const SmsChecksumBlob* blob, uint32_t available);

}  // namespace VOZD
