// Checksum blobs of ReFS 1.x metadata and data: an 8-byte header followed
// by one entry per 16 KiB chunk, and the table of operations per checksum
// kind (0 none, 1 CRC-32C, 2 CRC-64/NVME). No caller computes a checksum
// itself: it picks the table's row by kind, through ChecksumOpsOf so that a
// damaged kind byte never indexes the table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/memory.h"
#include "vozd/src/refs/refs1_base.h"

namespace VOZD {

inline constexpr uint8_t kRefs1ChecksumNone = 0;
inline constexpr uint8_t kRefs1ChecksumCrc32 = 1;
inline constexpr uint8_t kRefs1ChecksumCrc64 = 2;
inline constexpr uint32_t kRefs1ChecksumKinds = 3;
// Data is checksummed per chunk of this size; the last chunk may be shorter.
inline constexpr uint32_t kRefs1ChecksumChunk = 16384;
// Header size, and the entry offset of every blob initialised here.
inline constexpr uint8_t kRefs1ChecksumHeader = 8;

// The blob header; entries follow at ChecksumOffset from its start (an
// owner embeds the blob with room for its entries behind the header).
struct SmsChecksumBlob {
    uint16_t Reserved;
    uint8_t ChecksumType;
    uint8_t ChecksumOffset;
    uint32_t ChecksumLength;  // bytes of the entry area

    uint8_t* Entries() { return reinterpret_cast<uint8_t*>(this) + ChecksumOffset; }
    const uint8_t* Entries() const {
        return reinterpret_cast<const uint8_t*>(this) + ChecksumOffset;
    }
    // Bytes from the blob's start to the end of its entries.
    uint64_t TotalLength() const { return uint64_t{ChecksumOffset} + ChecksumLength; }
};
static_assert(sizeof(SmsChecksumBlob) == 8);
static_assert(offsetof(SmsChecksumBlob, ChecksumType) == 2);
static_assert(offsetof(SmsChecksumBlob, ChecksumOffset) == 3);
static_assert(offsetof(SmsChecksumBlob, ChecksumLength) == 4);

// One row of ChecksumTable. Entries are addressed through ChecksumOffset
// and never beyond ChecksumLength: an operation whose entries would leave
// the entry area does nothing and answers kNtFileCorrupt (a blob too short
// for its data is malformed).
struct SmsChecksumOps {
    // Data bytes an entry area of the given length can cover.
    uint64_t (*CalculateMaxBufferLength)(uint64_t entryAreaLength);
    // Header for data of the given length (entries untouched).
    void (*InitChecksumBlob)(uint64_t dataLength, SmsChecksumBlob* blob);
    // Entries firstIndex… for the data, one per chunk. Kind 2 with null
    // data sets the covered entries to all ones.
    Result (*GenerateChecksum)(const void* data, uint64_t length, uint64_t firstIndex,
                               SmsChecksumBlob* blob);
    // Moves the entries covering dataLength bytes from sourceIndex of
    // source to targetIndex of target (overlap allowed). mm is not used.
    Result (*CopyChecksum)(uint64_t sourceIndex, const SmsChecksumBlob* source, uint64_t dataLength,
                           uint64_t targetIndex, SmsChecksumBlob* target,
                           api::IBaseMemoryManager* mm);
    // 0 when the data matches, else kNtChecksumError; with the optional
    // outs (both or neither) the first bad entry and the bytes of the first
    // contiguous bad run.
    Result (*VerifyChecksum)(const void* data, uint64_t length, uint64_t firstIndex,
                             const SmsChecksumBlob* blob, uint64_t* firstBad, uint64_t* badLength);
    // No kind can repair: always kNtChecksumError.
    Result (*AttemptRepairFromChecksum)(void* data, uint64_t length, uint64_t index,
                                        const SmsChecksumBlob* blob);
};

// Rows for kinds 0, 1 and 2.
extern const SmsChecksumOps ChecksumTable[kRefs1ChecksumKinds];

// The row of a kind; null for a kind above 2.
const SmsChecksumOps* ChecksumOpsOf(uint32_t kind);

// Checks a blob read from disk before use: a known kind, entries behind
// the header, and header plus entries within the `available` bytes its
// owner holds from the blob's start. 0 or kNtFileCorrupt.
Result CheckChecksumBlob(const SmsChecksumBlob* blob, uint64_t available);

// The row of a stored blob's kind after CheckChecksumBlob; kNtFileCorrupt
// (and null) when the blob is unusable.
Result ChecksumOpsOfBlob(const SmsChecksumBlob* blob, uint64_t available,
                         const SmsChecksumOps** ops);

// The functions behind the table, for callers that name a kind directly.
uint64_t CalculateMaxBufferLengthNone(uint64_t entryAreaLength);
uint64_t CalculateMaxBufferLength32_64(uint64_t entryAreaLength);
void InitChecksumBlobNone(uint64_t dataLength, SmsChecksumBlob* blob);
void InitChecksumBlob32(uint64_t dataLength, SmsChecksumBlob* blob);
void InitChecksumBlob64(uint64_t dataLength, SmsChecksumBlob* blob);
Result GenerateChecksumNone(const void* data, uint64_t length, uint64_t firstIndex,
                            SmsChecksumBlob* blob);
Result GenerateChecksum32(const void* data, uint64_t length, uint64_t firstIndex,
                          SmsChecksumBlob* blob);
Result GenerateChecksum64(const void* data, uint64_t length, uint64_t firstIndex,
                          SmsChecksumBlob* blob);
Result CopyChecksumNone(uint64_t sourceIndex, const SmsChecksumBlob* source, uint64_t dataLength,
                        uint64_t targetIndex, SmsChecksumBlob* target, api::IBaseMemoryManager* mm);
Result CopyChecksum32(uint64_t sourceIndex, const SmsChecksumBlob* source, uint64_t dataLength,
                      uint64_t targetIndex, SmsChecksumBlob* target, api::IBaseMemoryManager* mm);
Result CopyChecksum64(uint64_t sourceIndex, const SmsChecksumBlob* source, uint64_t dataLength,
                      uint64_t targetIndex, SmsChecksumBlob* target, api::IBaseMemoryManager* mm);
Result VerifyChecksumNone(const void* data, uint64_t length, uint64_t firstIndex,
                          const SmsChecksumBlob* blob, uint64_t* firstBad, uint64_t* badLength);
Result VerifyChecksum32(const void* data, uint64_t length, uint64_t firstIndex,
                        const SmsChecksumBlob* blob, uint64_t* firstBad, uint64_t* badLength);
Result VerifyChecksum64(const void* data, uint64_t length, uint64_t firstIndex,
                        const SmsChecksumBlob* blob, uint64_t* firstBad, uint64_t* badLength);
Result AttemptRepairFromChecksumNone(void* data, uint64_t length, uint64_t index,
                                     const SmsChecksumBlob* blob);

}  // namespace VOZD
