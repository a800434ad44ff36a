// Names of a disk archive's child archives, the size predictions of a
// backup, and the paths of archive files on the partition being backed up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace api {
class IDeviceRWBlock;
}
class CArchive;
struct imgref_;

// Prediction types: exact, by the ratio table, by a trial backup of at
// most ten samples; any other value a trial backup without a limit.
inline constexpr uint32_t kPredictExact = 1;
inline constexpr uint32_t kPredictRatio = 2;
inline constexpr uint32_t kPredictSampled = 3;
// What every prediction adds for the archive's header and last block.
inline constexpr uint64_t kPredictOverhead = 2097152;
// The samples of a type-3 trial backup.
inline constexpr uint32_t kPredictSamples = 10;
// The settings byte that asks for 8.3 names of child archives.
inline constexpr size_t kOffLayoutShortArcNames = 11124;
// The backup record flag of a null archive (writes nowhere).
inline constexpr uint32_t kBackupToNull = 0x80000;
// Backup record flag: sector by sector.
inline constexpr uint32_t kBackupSectorBySector = 0x40;
// Backup record flags of the single-purpose disk archives (MBR, first
// track, layout).
inline constexpr uint32_t kBackupMbrOnly = 0x800;
inline constexpr uint32_t kBackupFirstTrackOnly = 0x1000;
inline constexpr uint32_t kBackupLayoutOnly = 0x2000;
// The name a trial backup writes to.
inline constexpr const char* kNullArchiveName = "/dev/null";

// 'e' extended, 'p' primary, 'l' logical.
char ArcChildLetter(int primary, int extended);
// Reference kind of a child archive: 5 extended partition, 6 partition.
uint8_t ArcChildRefKind(int extended);

// The typical compression ratio of a level (0 to 10) in thousandths;
// levels above 10 count as 10.
uint32_t ArcLevelRatioPermille(uint8_t level);
// Bytes of an archive of `sectors` sectors of `sectorSize` bytes: stored
// as they are (exact) or compressed by the level's typical ratio.
uint64_t ArcPredictExactBytes(uint64_t sectors, uint32_t sectorSize);
uint64_t ArcPredictRatioBytes(uint64_t sectors, uint32_t sectorSize, uint8_t level);

// A location of the archive directory as a path on the volume: drive
// letters and network server names taken off, backslashes made slashes.
// Empty when nothing is left.
std::string ConvertPathToVozd(const char* location);

// Adds `path` and, for a sector archive, its ".vfm", ".vfi" and ".vem"
// companions and further split parts, to `queue`, each once (letter case
// ignored), when they exist on the volume. With `guid` not 0 a sector
// archive is taken only when its first volume is a "VImg" header of that
// identifier: a stale or forged directory row adds nothing.
void CollectArcFilePaths(const char* path, api::IDeviceRWBlock* volume, int sectorArchive,
                         uint64_t guid, std::vector<std::string>* queue);

// The archive directory as partition backups ask it; the directory sits
// above the disk model and lends it (null until it does).
class IArcPartDirectory {
public:
    struct Row {
        std::string location;
        uint64_t guid = 0;
        int sectorArchive = 0;
    };
    // Every row's location, identifier and kind.
    virtual uint32_t ListRows(std::vector<Row>* rows) = 0;

protected:
    ~IArcPartDirectory() = default;
};
void SetArcPartDirectory(IArcPartDirectory* directory);
IArcPartDirectory* GetArcPartDirectory();

// Replaces the extension of the last path component (or appends one).
std::string ArcReplaceExtension(const std::string& path, const char* extension);

// The used bytes that the samples of a null archive's last fill held (0
// when it took none).
uint64_t ArcSampledUsedBytes(const CArchive* archive);

// The partition archive's header (descriptor `descriptor` of 23726 bytes in
// its variable area) made and the archive created; `hot` has no effect.
uint32_t CreatePartitionArchiveFile(CArchive* archive, const void* descriptor, int hot,
                                    uint32_t sectorSize);
