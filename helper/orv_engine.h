// The helper's one bridge to the disk engine: every engine call runs on one
// serial queue, a failed act becomes an OrvErrorException, results go back
// to the main queue. It also holds what the last disk listing found.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "helper/state_blob.h"
#include "orv/acts.h"

namespace orvact {

// An object's lasting identifier as the helper keeps it between sessions.
using ObjID_tag = std::array<uint8_t, sizeof(::ObjID_tag)>;

// Result codes the helper gives itself.
inline constexpr uint32_t kBadParameter = 0x10060;
inline constexpr uint32_t kObjectNotFound = 0x10014;
inline constexpr uint32_t kNothingFound = 0x1101B;
inline constexpr uint32_t kCannotOpen = 0x10023;
// The start-up selection failed or the system does not allow it.
inline constexpr uint32_t kBootSelectionFailed = 0x12008;
// Recovery media could not be filled.
inline constexpr uint32_t kRecoveryFillFailed = 0x11117;
// A resize ended at a size other than the one asked, beyond the alignment.
inline constexpr uint32_t kResizeNotReached = 0x11176;
// Room a recovery partition needs behind a disk's last partition, in bytes.
inline constexpr uint64_t kRecoveryRoom = 2'400'000'000;
inline constexpr char kRecoveryVolumeName[] = "Veridan LarkSpan";

// A text field of an engine record, up to its NUL or the field's end.
template <class Record>
std::string fieldText(const Record& r, size_t off, size_t size) {
    return std::string(r.TextView(off, size));
}

}  // namespace orvact

// A failed act: its code and the engine's result code.
struct OrvErrorException {
    int32_t act;
    int32_t code;
};

// The helper's data folder: the engine's logs, settings and databases.
inline constexpr char kHelperDataFolder[] =
    "/Library/Application Support/Veridan Software/com.veridan-software.larkspanx.helper-data";

class OrvEngine {
public:
    using Completion = std::function<void(uint32_t result)>;
    using ProgressCallback = std::function<void(int percent)>;

    static OrvEngine& instance();
    // A bridge of its own, with a queue of its own (tests); the process
    // uses instance().
    OrvEngine();
    OrvEngine(const OrvEngine&) = delete;
    OrvEngine& operator=(const OrvEngine&) = delete;

    plat::dispatch_queue_t queue() const { return m_queue; }

    // Engine queue only, from here to resultText.
    void act(uint64_t handle, uint32_t code, void* record, uint64_t length);
    void actOnStep(uint32_t code, void* record, uint64_t length);
    void openStep();
    void applyStep();
    std::string resultText(uint32_t code);
    void open();

    // Posts the initialisation to the engine queue and returns at once.
    void initialize(ProgressCallback progress, Completion completion);

    // Single-act operations on the step handle (engine queue).
    _DISK_INFO diskInfo(uint64_t disk);
    _PARTITION_INFO partitionInfo(uint64_t partition, bool withWindows = false);
    _PART_FIND_INFO findPartition(uint64_t disk, int32_t number);
    _REDISTRIBUTE_INFO redistributionInfo(uint64_t partition);
    orvact::ObjID_tag objectId(uint64_t handle);
    uint64_t objectById(const orvact::ObjID_tag& id);
    void redistribute(uint64_t partition, uint64_t sectors);
    void fixFileSystem(uint64_t partition);
    uint64_t diskHandle(uint32_t number);
    void deleteAllPartitions(uint64_t disk);
    void convertToGpt(uint64_t disk);
    _DISK_INFO findDisk(const std::string& bsdName);

    // The Boot Camp listing (engine queue).
    void scanDisks(const std::vector<uint64_t>& disks);
    void probeWindows(const std::vector<uint64_t>& disks, uint8_t* bitLocker,
                      uint8_t* windowsFlags);
    std::vector<uint64_t> listPartitions(const _DISK_INFO& disk);
    bool hasNtfsPartition(const _DISK_INFO& disk);
    _PARTITION_INFO findRightPartition(const _PARTITION_INFO& left);

    // The disk-changing operations: each copies its argument, posts to the
    // engine queue and returns at once; completion(result) on the main queue.
    void resize(const std::string& leftBSDName, uint64_t newSize, Completion completion);
    void fixLayout(const std::string& diskBSDName, Completion completion);
    void prepareResizeSettings();
    // Makes the Mac start from the volume of the disk's last partition next
    // time; leaves the engine session closed for the caller to start anew.
    void setBootable(const std::string& diskBSDName, Completion completion);

    // Recovery media. createRecoveryDisk erases the whole disk `target` and
    // makes it one HFS+ partition beside an EFI system partition; it refuses
    // an internal disk and the running system's disk (kBadParameter).
    // createRecoveryPartition frees room behind the last partition of
    // `target` and makes the partition there; it refuses a disk whose hybrid
    // MBR starts Windows. Both then fill the partition (writeRecoveryData).
    // Each copies its arguments, posts to the engine queue and returns at
    // once; completion(result) on the main queue.
    void createRecoveryDisk(const std::string& target, const std::string& bundlePath,
                            const std::string& appDescriptionKey,
                            const std::string& sipDescriptionKey, Completion completion);
    void createRecoveryPartition(const std::string& target, const std::string& bundlePath,
                                 const std::string& appDescriptionKey,
                                 const std::string& sipDescriptionKey, Completion completion);
    // Fills the prepared partition; a failed fill completes with
    // kRecoveryFillFailed.
    void writeRecoveryData(_PARTITION_INFO partition, const std::string& bundlePath,
                           const std::string& appDescriptionKey,
                           const std::string& sipDescriptionKey, Completion completion);
    // Engine queue, inside a preparation's step: a partition in the free
    // region at `index` of `disk`, `startOffset` bytes into it, `size` bytes
    // (0: the rest of the region), typed and formatted; its handle.
    uint64_t createPartition(uint64_t disk, int32_t index, uint64_t startOffset, uint64_t size,
                             uint32_t sectorSize, bool explicitPosition,
                             const std::array<uint8_t, 16>& typeGuid, uint8_t fsCode,
                             const std::string& volumeName);
    // Engine queue: formats with the engine's defaults and the given name
    // (at most 255 bytes).
    void formatPartition(uint64_t partition, uint8_t fsCode, const std::string& volumeName);

    // What fills a prepared partition (tests stand in for it); unset, the
    // recovery content builder.
    using RecoveryFill = std::function<bool(
        const std::string& device, const std::string& bundlePath,
        const std::string& appDescriptionKey, const std::string& sipDescriptionKey,
        const std::function<void(float percent)>& progress)>;
    void setRecoveryFill(RecoveryFill fill) { m_recoveryFill = std::move(fill); }
    // Whether a disk may be erased or given a partition, before any act:
    // 0, or kBadParameter for an internal disk or one of the running
    // system's (tests stand in for it); unset, DiskArbitration's view of the
    // machine.
    using DiskRefusal = std::function<uint32_t(const std::string& target)>;
    void setWholeDiskRefusal(DiskRefusal refusal) { m_wholeDiskRefusal = std::move(refusal); }

    // The sizes in bytes the disk's partitions have now: the left one and
    // the partner that gave or took its space, as the engine read them
    // after a resize (the engine ends a partition on a cylinder, so the left
    // size may differ from the size asked for). Read on the engine's current
    // manager, since the apply may have started the engine anew; posted to
    // the engine queue, completion(result, sizes) on the main queue.
    struct GivenSizes {
        uint64_t left = 0;
        uint64_t right = 0;
    };
    using SizesCompletion = std::function<void(uint32_t result, GivenSizes sizes)>;
    void givenSizes(const std::string& leftBSDName, SizesCompletion completion);

    // What the last listing found; read on the main queue once the
    // initialisation has completed.
    const std::vector<lkDiskRecord>& records() const { return m_records; }
    const std::map<std::string, orvact::ObjID_tag>& partitionMap() const { return m_partitionMap; }
    const std::map<std::string, orvact::ObjID_tag>& diskMap() const { return m_diskMap; }
    uint32_t listingStatus() const { return m_listingStatus; }
    uint8_t bitLockerFlag() const { return m_bitLocker; }
    uint8_t apfsFlag() const { return m_apfs; }
    uint8_t protectedAccessFlag() const { return m_protectedAccess; }
    uint8_t windowsFlags() const { return m_windowsFlags; }
    uint64_t stepHandle() const { return m_step; }
    void setApfsFlag() { m_apfs = 1; }

private:
    void initializeOnQueue(ProgressCallback progress);
    uint32_t resizeOnQueue(const std::string& leftBSDName, uint64_t newSize);
    // 0 when the applied resize left the partition within the alignment of
    // the size asked, clamped to the limits the engine had given; else
    // kResizeNotReached, said in the trace and the system log with them.
    uint32_t checkReached(const orvact::ObjID_tag& id, const std::string& leftBSDName,
                          uint64_t asked, uint64_t minBytes, uint64_t maxBytes);
    uint32_t fixLayoutOnQueue(const std::string& diskBSDName);
    uint32_t setBootableOnQueue(const std::string& diskBSDName);
    uint32_t createRecoveryDiskOnQueue(const std::string& target, _PARTITION_INFO* made);
    uint32_t createRecoveryPartitionOnQueue(const std::string& target, _PARTITION_INFO* made);
    // The apply of a preparation and the new partition read in the session
    // after it.
    _PARTITION_INFO commitAndReread(uint64_t partition);
    void prepareRecovery(bool wholeDisk, const std::string& target, const std::string& bundlePath,
                         const std::string& appDescriptionKey, const std::string& sipDescriptionKey,
                         Completion completion);
    std::vector<uint64_t> computerDisks();
    void diskAct(uint32_t code, uint64_t disk);
    // Ends this helper's own step unapplied and the session with it: nothing
    // left pending in the engine is carried out by what follows.
    void closeOwnStep();

    plat::dispatch_queue_t m_queue;
    uint64_t m_step = 0;
    uint8_t m_bitLocker = 0;
    uint8_t m_apfs = 0;
    uint8_t m_protectedAccess = 0;
    uint8_t m_windowsFlags = 0;
    uint32_t m_listingStatus = 3;
    std::vector<lkDiskRecord> m_records;
    std::map<std::string, orvact::ObjID_tag> m_partitionMap;
    std::map<std::string, orvact::ObjID_tag> m_diskMap;
    RecoveryFill m_recoveryFill;
    DiskRefusal m_wholeDiskRefusal;
};

// The engine's critical questions while recovery media are prepared (act
// 257): a volume of the disk being prepared that cannot be locked is
// dismounted by force (289); the engine's APFS resize is not cancelled
// (293); every other question is declined (0).
int32_t recoveryCriticalAnswer(int32_t question, int32_t* info);
// The disk recoveryCriticalAnswer lets volumes be dismounted on; empty: none
// (engine queue).
void setRecoveryTargetDisk(const std::string& bsdName);
// The whole disks the volume `bsdName` runs from: its own, and below an
// APFS container or a CoreStorage logical volume the disks of the physical
// stores or volumes; none for a name the machine does not know.
std::set<std::string> disksUnderVolume(const std::string& bsdName);

// The bridge's current progress callback, and its exchange for `next`
// (engine queue).
OrvEngine::ProgressCallback currentProgress();
OrvEngine::ProgressCallback exchangeProgress(OrvEngine::ProgressCallback next);

// 1 when the system refuses the helper access to protected locations:
// from 10.15 to 14.3 the privacy database's folder (found once per
// process), from 14.4 on the cryptex folder.
uint8_t probeProtectedAccess();

// The progress table handed to the engine (act 289): bar 0's percentages
// reach the current progress callback when they rise, comments and
// teletype lines go to standard error.
const PROGRESS_FUNCTIONS& helperProgressFunctions();
// The next run's percents start again from nothing (engine queue).
void resetProgress();
