// Superblocks and the choice of the checkpoint record: the on-disk
// superblock, the places of its three copies and what makes a copy or a
// checkpoint record usable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_fs.h"

namespace VOZD {

// The first copy's cluster; the others are the volume's clusters N - 2 and
// N - 3. Checkpoint clusters lie from 31 to N - 3.
inline constexpr uint64_t kRefs3SuperBlockCluster = 30;
inline constexpr uint64_t kRefs3FirstCheckpointCluster = 31;
inline constexpr uint32_t kRefs3SuperBlockCopies = 3;
inline constexpr uint32_t kRefs3SuperBlockCheckpointListOffset = 0xC0;
inline constexpr uint32_t kRefs3SuperBlockCheckpointCount = 2;
inline constexpr uint32_t kRefs3SuperBlockSelfOffset = 0xD0;
inline constexpr uint32_t kRefs3SuperBlockSelfLength = 0x68;
// An invalid copy's or record's buffer is filled with this byte.
inline constexpr uint8_t kRefs3InvalidFill = 0xEF;

// One cluster on disk, little-endian; bytes after the self reference are 0.
struct SmsSuperBlock {
    SmsPageHeader Header;  // "SUPB", tuple {this copy's cluster, 0, 0, 0}
    uint8_t VolumeGuid[16];
    uint64_t Reserved60;
    uint64_t Sequence;  // the valid copy with the highest wins
    uint32_t CheckpointListOffset;
    uint32_t CheckpointCount;
    uint32_t SelfReferenceOffset;
    uint32_t SelfReferenceLength;
    uint8_t Reserved80[64];
    uint64_t CheckpointClusters[2];
    uint8_t SelfReference[kRefs3SuperBlockSelfLength];
};
static_assert(sizeof(SmsSuperBlock) == 0x138);
static_assert(offsetof(SmsSuperBlock, VolumeGuid) == 0x50);
static_assert(offsetof(SmsSuperBlock, Reserved60) == 0x60);
static_assert(offsetof(SmsSuperBlock, Sequence) == 0x68);
static_assert(offsetof(SmsSuperBlock, CheckpointListOffset) == 0x70);
static_assert(offsetof(SmsSuperBlock, CheckpointCount) == 0x74);
static_assert(offsetof(SmsSuperBlock, SelfReferenceOffset) == 0x78);
static_assert(offsetof(SmsSuperBlock, SelfReferenceLength) == 0x7C);
static_assert(offsetof(SmsSuperBlock, CheckpointClusters) == 0xC0);
static_assert(offsetof(SmsSuperBlock, SelfReference) == 0xD0);

// The clusters of the three copies on a volume of `clusterCount` clusters,
// in the order they are read and written.
void Refs3SuperBlockClusters(uint64_t clusterCount, uint64_t out[kRefs3SuperBlockCopies]);

// The checkpoint record fields the mount reads (the writer's layout).
inline constexpr uint32_t kRefs3CheckpointReaderVersionOffset = 0x50;
inline constexpr uint32_t kRefs3CheckpointSelfOffsetField = 0x58;
inline constexpr uint32_t kRefs3CheckpointSelfLengthField = 0x5C;
inline constexpr uint32_t kRefs3CheckpointRestartClockOffset = 0x68;
inline constexpr uint32_t kRefs3CheckpointOldestLsnOffset = 0x70;
inline constexpr uint32_t kRefs3CheckpointRestartDataOffsetField = 0x88;
inline constexpr uint32_t kRefs3CheckpointRestartDataLengthField = 0x8C;
inline constexpr uint32_t kRefs3CheckpointReferenceCountOffset = 0x90;
inline constexpr uint32_t kRefs3CheckpointReferenceListOffset = 0x94;
// References 0 to 12 are the global tables; more are kept as they stand.
inline constexpr uint32_t kRefs3CheckpointGlobalReferences = 13;
inline constexpr uint32_t kRefs3CheckpointMinReferences = 5;
inline constexpr uint32_t kRefs3CheckpointMaxChecksumBytes = 96;

// Whether a checkpoint record of `length` bytes that passed its self
// checksum has a usable reference list and log restart data: every offset
// and length inside the record. Pure, for the mount and its tests.
bool Refs3CheckpointRecordLayoutValid(const uint8_t* record, uint32_t length);

// Row 1 of the logfile information table: where the volume log lies.
struct SmsLogfileInformation {
    uint64_t LogStart;      // first cluster
    uint64_t LogEnd;        // start + length
    uint64_t LogLength;     // clusters
    uint64_t ControlFirst;  // the two control clusters
    uint64_t ControlSecond;
    uint64_t CheckpointSequence;  // when the log was made
};
static_assert(sizeof(SmsLogfileInformation) == 48);
static_assert(offsetof(SmsLogfileInformation, LogEnd) == 8);
static_assert(offsetof(SmsLogfileInformation, LogLength) == 16);
static_assert(offsetof(SmsLogfileInformation, ControlFirst) == 24);
static_assert(offsetof(SmsLogfileInformation, ControlSecond) == 32);
static_assert(offsetof(SmsLogfileInformation, CheckpointSequence) == 40);
inline constexpr uint64_t kRefs3MinLogClusters = 80;
// Reads the row: kNtNotFound (nothing taken) when shorter than 48 bytes;
// kNtDiskCorrupt for a log below 80 clusters, an end that is not start +
// length, or a log or control cluster outside the volume.
Result Refs3ParseLogfileInformation(const uint8_t* row, uint32_t length, uint64_t clusterCount,
                                    SmsLogfileInformation* out);
// The log's length in clusters on a new volume of `clusterCount` clusters
// with regions of `regionClusters`.
uint64_t Refs3NewLogClusters(uint64_t clusterCount, uint64_t regionClusters);

// The verify block row of the volume information table: u64 first
// cluster, u64 cluster count. Read from disk, so bounded: the count from 1
// to kRefs3MaxVerifyClusters, the range inside the volume. kNtDiskCorrupt
// otherwise.
inline constexpr uint64_t kRefs3MaxVerifyClusters = 16;
Result Refs3CheckVerifyBlockRow(const uint8_t* row, uint32_t length, uint64_t clusterCount,
                                uint64_t* first, uint32_t* count);
// The 16-bit checksum kept for the volume information record.
uint16_t Refs3VerifyChecksum(const uint8_t* data, uint32_t length);

// Joins the up-case table's rows in key order: row 1 the entry count (at
// most 0x10000), rows 2 and up byte slices. kNtDiskCorrupt for a slice
// before the count, past the table, a short key or count row, or a table
// that does not end full.
class Refs3UpcaseJoiner {
public:
    static constexpr uint32_t kMaxEntries = 0x10000;

    explicit Refs3UpcaseJoiner(api::IBaseMemoryManager* mm) : m_mm(mm) {}
    ~Refs3UpcaseJoiner();
    Refs3UpcaseJoiner(const Refs3UpcaseJoiner&) = delete;
    Refs3UpcaseJoiner& operator=(const Refs3UpcaseJoiner&) = delete;

    Result Add(const uint8_t* key, uint32_t keyLength, const uint8_t* data, uint32_t dataLength);
    // kNtDiskCorrupt unless the slices filled the table exactly.
    Result Finish();
    // Hands the table (count entries) over; the caller frees it.
    uint16_t* Take() {
        uint16_t* out = m_data;
        m_data = nullptr;
        return out;
    }
    uint32_t Count() const { return m_count; }

private:
    api::IBaseMemoryManager* m_mm;
    uint16_t* m_data = nullptr;
    uint32_t m_count = 0;
    uint64_t m_filled = 0;
    uint32_t m_slices = 0;
};

}  // namespace VOZD
