// The ReFS 3.x volume: geometry, checksum settings, page I/O and pinning,
// mount, checkpoints, reservations and the table objects it produces. Each
// marked region below has one owner while the engine is being built.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/message.h"
#include "core/api/rwblock.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs1_checksum.h"
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_deletequeue.h"
#include "vozd/src/refs/refs_ioctl.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// Signatures of metadata pages.
inline constexpr uint32_t kRefs3SignatureBTable = 0x2B42534D;      // "MSB+"
inline constexpr uint32_t kRefs3SignatureSuperBlock = 0x42505553;  // "SUPB"
inline constexpr uint32_t kRefs3SignatureCheckpoint = 0x504B4843;  // "CHKP"
inline constexpr uint8_t kRefs3PageVersion = 2;

// The 80 bytes at the start of every metadata page, little-endian.
struct SmsPageHeader {
    uint32_t Signature;
    uint8_t Version;  // 2
    uint8_t Reserved05[3];
    uint8_t UpdateFailureCount;  // capped at 255
    uint8_t Reserved09[3];
    uint32_t VolumeSignature;
    uint64_t CheckpointSequence;
    uint64_t TreeUpdateCount;
    LcnTuple Tuple;  // the page's own clusters, unused entries 0
    uint64_t ObjectIdLow;
    uint64_t ObjectIdHigh;
};
static_assert(sizeof(SmsPageHeader) == kRefs3PageHeaderSize);
static_assert(offsetof(SmsPageHeader, Version) == 0x04);
static_assert(offsetof(SmsPageHeader, UpdateFailureCount) == 0x08);
static_assert(offsetof(SmsPageHeader, VolumeSignature) == 0x0C);
static_assert(offsetof(SmsPageHeader, CheckpointSequence) == 0x10);
static_assert(offsetof(SmsPageHeader, TreeUpdateCount) == 0x18);
static_assert(offsetof(SmsPageHeader, Tuple) == 0x20);
static_assert(offsetof(SmsPageHeader, ObjectIdLow) == 0x40);
static_assert(offsetof(SmsPageHeader, ObjectIdHigh) == 0x48);

// The self-checksum record inside a superblock or checkpoint block: tuple
// entry 0, three zero entries, a checksum blob header and the checksums.
inline constexpr uint32_t kRefs3SelfRecordMinLength = 40;
inline constexpr uint32_t kRefs3SelfRecordBlobOffset = 0x20;
inline constexpr uint32_t kRefs3SelfRecordMaxChecksumBytes = 96;

// Pin flags of PinCommon, PinSinglePage and the worker.
inline constexpr uint32_t kRefs3PinNew = 0x1;          // new location: created, not read
inline constexpr uint32_t kRefs3PinWrite = 0x2;        // queues a tree update; adds 0x40
inline constexpr uint32_t kRefs3PinWriteIntent = 0x4;  // queues a tree update
inline constexpr uint32_t kRefs3PinChase = 0x8;        // newest successor visible in the view
inline constexpr uint32_t kRefs3PinWritePin = 0x40;    // not dirty in the view: write pending
inline constexpr uint32_t kRefs3PinNoRead = 0x80;
inline constexpr uint32_t kRefs3PinCachedOnly = 0x100;       // else kNtDeletePending
inline constexpr uint32_t kRefs3PinCachedOnlyQuiet = 0x200;  // else kNtNoneMapped

// Transfer commands of ReadWriteBytes.
enum RW_CMD : uint32_t {
    RwCmdRead = 0,
    RwCmdWrite = 1,
    RwCmdIgnore = 2,
};

// Volume state flags: writes succeed without reaching the device.
inline constexpr uint32_t kRefs3StateWritesSuppressed = 0x800;
// Volume options: the constructor's word, and the failed state (no more
// metadata writes).
inline constexpr uint32_t kRefs3DefaultOptions = 0x400604;
inline constexpr uint32_t kRefs3OptionFailed = 0x10000000;
// Volume flags word: the volume needs a check (metadata was found that
// could not be read). Above the 32 bits the engine's Parts give meanings to.
inline constexpr uint64_t kRefs3VolumeNeedsCheck = uint64_t{1} << 32;

// ==== reservations, trim, options ====
struct SmsContainerRangeMapListHead;

// A granted reservation, settled by ProcessReservationUndo.
inline constexpr uint32_t kRefs3ResrvAddOperations = 0x40;
inline constexpr uint32_t kRefs3ResrvGranted = 0x80;
inline constexpr uint32_t kRefs3ResrvAddObjectTable = 0x100;
inline constexpr uint32_t kRefs3ResrvAddAllocator = 0x400;
inline constexpr uint32_t kRefs3ResrvTakeAllocator = 0x800;
inline constexpr uint32_t kRefs3ResrvAddParentChild = 0x4000;
struct SmsReservationRecord {
    uint64_t Amount;
    uint32_t Flags;
};

// The volume's reservation counters (clusters).
struct SmsVolumeReservations {
    uint64_t FirstTarget;
    uint64_t FirstHeld;
    uint64_t SecondTarget;
    uint64_t SecondHeld;
    uint64_t ByOperations;
    uint64_t ObjectTable;
    uint64_t ParentChild;
    uint64_t SparseWrite;
    uint64_t Further;
    uint64_t Container;
    uint64_t SecondLoans;
    uint64_t SpareFree;
    uint64_t SlowPathDemand;
    uint64_t CheckpointFrees;
    uint64_t PendingFrees;
    uint64_t TableUpdates;
};

// Volume options this part reads: trim switched off, and the storage-tier
// option that needs two or more tiers.
inline constexpr uint32_t kRefs3OptionNoTrim = 0x8;
inline constexpr uint32_t kRefs3OptionTiered = 0x80000;
// Transaction flags of the slow reservation path: no fallback at all, and
// the global reserve the context may draw on when space is short.
inline constexpr uint32_t kRefs3CtxNoReserveFallback = 0x1000000;
inline constexpr uint32_t kRefs3CtxUseFirstReserve = 0x80000;
inline constexpr uint32_t kRefs3CtxUseSecondReserve = 0x100000;
// Buckets of the trim queue.
inline constexpr uint32_t kRefs3TrimQueueBuckets = 10000;
// The largest volume a start with a GUID makes, in bytes.
inline constexpr uint64_t kRefs3LargestCreatedVolume = uint64_t{1} << 40;
// Volume settings ChangeVolumeSettingDynamically writes: numbers 1 to 6.
inline constexpr uint32_t kRefs3VolumeSettings = 6;

// A container range map the volume owns: freed with the volume, whoever
// tears it down.
struct SmsOwnedRangeMap {
    CmsContainerRangeMap* Map = nullptr;

    SmsOwnedRangeMap() = default;
    ~SmsOwnedRangeMap() { Reset(); }
    SmsOwnedRangeMap(const SmsOwnedRangeMap&) = delete;
    SmsOwnedRangeMap& operator=(const SmsOwnedRangeMap&) = delete;
    // Frees the map and its runs.
    void Reset();
};

// The trim state of the volume: clusters freed at a checkpoint wait in the
// queue until they are discarded on the device and given back.
struct SmsTrimState {
    uint64_t QueueCount;       // clusters in the queue
    uint64_t TrimmedClusters;  // handed to trim over the volume's life
    uint64_t TrimmedEntries;
    bool Running;
    bool CancelRequested;
    uint8_t CancelArgument;
    bool Stopped;  // for good (dismount)
    bool DiscardUnsupported;
};

// ==== end of reservations, trim, options ====

// What a self-checksummed block's reader checks it with.
using Refs3SelfCheckFn = bool (*)(CmsTrCtx* ctx, CFileSystemRefs* volume, uint8_t* buffer,
                                  uint32_t bytes, const LcnTuple& tuple);
using Refs3SelfCompareFn = bool (*)(const uint8_t* first, const uint8_t* second, uint32_t bytes);

// Sets the rows of the undo dispatch this file owns: 1 (a page copied to
// new clusters: abort unlinks and abandons the copy) and 14 (a new page:
// abort abandons it).
void Refs3InstallVolumeUndoHandlers();

class CFileReFsRecord;
class CDirRefs;

class CFileSystemRefs : public CFileSystem,
                        protected refs_ioctl::CIoRequest<CFileReFsRecord, CDirRefs> {
public:
    // A new volume object without a device (null when memory runs out).
    static CFileSystemRefs* Create(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                   api::ITime* time, api::IBaseLog* log);

    // Framework operations: the mount is not built yet.
    void Destroy() override;
    Result Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                uint64_t* status) override;
    Result GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* bytesPerCluster,
                         void* serial, uint32_t serialSize, uint32_t* serialLength,
                         uint8_t labelKind, void* label, uint32_t labelSize, VolumeState* state,
                         uint32_t* bytesPerSector) override;
    Result SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                         const void* label, VolumeState state) override;
    Result IoControl(uint64_t code, const void* in, size_t inLength, void* out, size_t outLength,
                     size_t* returned) override;
    const char* GetFsName() const override { return "Refs3"; }

    // An engine image without a boot sector: the device (not owned) holds
    // the whole volume in clusters of clusterSize bytes. Sets the cluster
    // size and count and runs InitInternals; kNtNotSupported for a cluster
    // size other than 4 KiB or 64 KiB.
    Result InitFromDevice(api::IDeviceRWBlock* device, uint32_t clusterSize,
                          uint32_t volumeSignature);
    // The size-dependent values from the cluster size; false (nothing set)
    // for a size other than 4 KiB or 64 KiB.
    bool InitInternals();

    // ==== page I/O ====

    // Byte transfers. Any transfer that would reach past the volume's last
    // byte is refused (kErrInvalid) before the device is asked.
    virtual Result ReadWriteBytes(uint64_t& offset, uint32_t length, void* buffer,
                                  uint32_t command);
    // Every cluster of the page at its real cluster, one device call each.
    Result ReadWritePage(SmsPage* page, uint32_t command);
    // Reads and verifies (blob) or creates (no blob) the page's contents.
    Result ReadPage(CmsTrCtx* ctx, CmsBPlusTable* table, SmsPage* page,
                    const SmsChecksumBlob* blob);
    // Verified pages kept past their table objects: a page whose clusters
    // and checksums are those of a copy verified before is not read again.
    void ForgetVerifiedPages(uint64_t firstCluster, uint64_t clusters);
    void DropVerifiedPages();
    void KeepVerifiedPage(const SmsPage* page, uint8_t checksumType, const uint8_t* sums,
                          uint32_t sumBytes);
    // Signature, version 2, the volume's current checkpoint values, the
    // tuple and the object id (zeros when none).
    void FormatPageHeader(SmsPageHeader* header, const LcnTuple& tuple, uint32_t signature,
                          const SmsBigIdentifier* objectId) const;

    // The page table of the view's table's master table.
    SmsPage* InsertNewPageTableEntry(CmsTrCtx* ctx, SmsView* view, const LcnTuple& tuple,
                                     uint32_t clusters, bool newDirty, bool unused);
    SmsPage* LookupPageTableEntry(CmsTrCtx* ctx, CmsBPlusTable* table, const LcnTuple& tuple);

    // Pins: pinCount is the number of pins asked in, those taken out;
    // handedOver (may be null) gives the worker a page the caller holds a
    // pin on, and is cleared when taken.
    Result PinSinglePageWorker(CmsTrCtx* ctx, SmsView* view, const LcnTuple& tuple,
                               uint32_t clusters, uint32_t flags, uint16_t& pinCount,
                               const SmsChecksumBlob* blob, SmsPageHeader** header, SmsPage** page,
                               bool* writePending, bool* retry, SmsPage** handedOver);
    Result PinSinglePage(CmsTrCtx* ctx, SmsView* view, const LcnTuple& tuple, uint32_t clusters,
                         uint32_t flags, const SmsChecksumBlob* blob, SmsPageHeader** header,
                         SmsPage** page);
    // An empty tuple allocates a new page; a write pin of a page not dirty
    // in the view copies it to a new location (the tuple is written back).
    // The page as it was (oldHeader/oldPage, may be null) keeps a pin of its
    // own when asked.
    Result PinCommon(CmsTrCtx* ctx, SmsView* view, LcnTuple* tuple, uint32_t clusters,
                     uint32_t flags, const SmsChecksumBlob* blob, SmsPageHeader** header,
                     SmsPageHeader** oldHeader, SmsPage** page, SmsPage** oldPage,
                     SmsPage** handedOver);

    // Self-checksummed blocks (superblock, checkpoint records).
    Result ComputeOrVerifySelfChecksumBlock(CmsTrCtx* ctx, uint8_t* block, uint32_t length,
                                            const LcnTuple& tuple, uint32_t recordOffset,
                                            uint32_t recordLength, bool verify);
    // CRC-64 of each 64 KiB into `record` (room for 40 + length / 8192
    // bytes): true when the block checks (verify) or was summed.
    bool ComputeOrVerifySelfChecksumBlock(CmsTrCtx* ctx, const uint8_t* block, uint32_t length,
                                          const LcnTuple& tuple, LcnWithChecksum* record,
                                          bool verify);
    Result ReadAndRepairSelfChecksumBlock(CmsTrCtx* ctx, const LcnTuple& tuple, uint32_t clusters,
                                          uint8_t* buffer, Refs3SelfCheckFn check,
                                          Refs3SelfCompareFn compare, bool* valid);
    void MaskOutRecentlyDeallocated(CmsTrCtx* ctx, const RANGE* ranges, uint32_t count,
                                    uint8_t* bitmap, uint64_t bitmapLength);

    // The metadata read map (one bit per cluster, not owned; null: none).
    void SetMetadataReadMap(uint8_t* bitmap) { m_readMap = bitmap; }
    uint8_t* GetMetadataReadMap() const { return m_readMap; }
    uint32_t GetReadsOutsideVolume() const { return m_readsOutsideVolume; }

    // ==== end of page I/O ====

    // ==== mount: start, shutdown, superblocks, volume tables ====

    // The block device the volume is on (not owned), as Init keeps it.
    void AttachDevice(api::IDeviceRWBlock* device) {
        m_pDevice = device;
        m_readOnly = m_readOnlyMount || (device != nullptr && device->IsReadOnly());
    }
    // Reads and checks the boot sector and fills the geometry. A read-only
    // device, or a read-only volume, writes nothing; a writable one gets the
    // boot sector copied over a differing copy in the volume's last 512
    // bytes. bootOut (may be null) receives a 1024-byte buffer with the boot
    // sector in its first half, freed by the caller through the memory
    // manager.
    Result InitFromBoot(bool alternateCheck, uint8_t** bootOut);
    // The geometry, version, serial and layout a checked boot sector gives,
    // for a device of deviceBytes; kNtDiskCorrupt (nothing set) for a
    // cluster size the engine does not take. Reads and writes nothing.
    Result ApplyBootSector(const RefsBoot* boot, uint64_t deviceBytes);
    // Brings the engine up. guid: create a volume with that identity (16
    // bytes); null: mount the volume on the device. `reservation` is the
    // create's global reservation in clusters. report (may be null)
    // receives the mount's report word.
    Result Start(CmsTrCtx* ctx, const uint8_t* guid, uint64_t reservation, uint32_t unused,
                 uint64_t* report);
    // Final checkpoints and release of the engine parts; answers the first
    // failure (a failed final checkpoint is not success).
    Result Shutdown(CmsTrCtx* ctx, uint32_t mode, const void* data, uint32_t length);
    // Dismount: Shutdown and release of everything the volume holds.
    void Dtor();
    // Read-only start: set before Start, nothing is written to the device
    // (the read-only mark is set with it).
    void SetReadOnlyMount(bool readOnly) {
        m_readOnlyMount = readOnly;
        m_readOnly = readOnly || (m_pDevice != nullptr && m_pDevice->IsReadOnly());
    }
    // Nothing may be written: a read-only device or a read-only start.
    bool WritesForbidden() const { return m_readOnly || m_readOnlyMount; }
    bool IsMounting() const { return m_mounting; }

    // Superblocks and checkpoint selection.
    Result ReadSuperBlock(CmsTrCtx* ctx);
    Result ReadLatestCheckpoint(CmsTrCtx* ctx);
    static uint32_t CalculateVolumeSignature(const uint8_t guid[16]);
    // Writes the three superblock copies of a new volume and zeroes its two
    // checkpoint locations.
    Result CreateSuperBlock(CmsTrCtx* ctx, const uint8_t guid[16]);
    // True for every status but 0, kNtDeviceNotReady-like media statuses
    // and kNtChecksumError: the device itself failed.
    static bool MsIsTotalDeviceFailure3(Result status);

    // Checkpoint state read at mount and kept for the checkpoint writer.
    uint64_t GetCheckpointLocationCluster(uint32_t index) const {
        return index < 2 ? m_checkpointCluster[index] : 0;
    }
    uint32_t GetCheckpointLocationClusters(uint32_t index) const {
        return index < 2 ? m_checkpointClusters[index] : 0;
    }
    void SetCheckpointLocation(uint32_t index, uint64_t cluster, uint32_t clusters) {
        if (index < 2) {
            m_checkpointCluster[index] = cluster;
            m_checkpointClusters[index] = clusters;
        }
    }
    // The location (0 or 1) the next checkpoint writes.
    uint32_t GetNextCheckpointIndex() const { return m_nextCheckpointIndex; }
    void SetNextCheckpointIndex(uint32_t index) { m_nextCheckpointIndex = index & 1; }
    // The record read at mount, or the template a create starts from: one
    // metadata page (null before Start or PrepareCheckpointRecord).
    uint8_t* GetCheckpointRecord() const { return m_checkpointRecord; }
    uint32_t GetCheckpointRecordLength() const {
        return m_checkpointRecord != nullptr ? m_metadataPageSize : 0;
    }
    // Makes the record buffer when missing and fills it with the template
    // of a new volume: 13 references, slots 12, 7 and 8 at clusters 36,
    // 36 + one page and 36 + two pages, blobs of the 64-bit family.
    Result PrepareCheckpointRecord();
    // Started and running marks: Start sets them; Shutdown and a final
    // checkpoint clear the started mark.
    bool IsStarted() const { return m_started; }
    bool IsRunning() const { return m_running; }
    uint64_t GetRestartClock() const { return m_restartClock; }
    void SetRestartClock(uint64_t clock) { m_restartClock = clock; }
    SmsLsn GetOldestLsn() const { return m_oldestLsn; }
    void SetOldestLsn(SmsLsn lsn) { m_oldestLsn = lsn; }
    const uint8_t* GetRestartData() const { return m_restartData; }
    uint32_t GetRestartDataLength() const { return m_restartDataLength; }
    // References 13 and above of the record read at mount, whole (40-byte
    // head and checksum bytes), each starting at a multiple of 8.
    const uint8_t* GetExtraReferences() const { return m_extraReferences; }
    uint32_t GetExtraReferenceBytes() const { return m_extraReferenceBytes; }
    uint32_t GetExtraReferenceCount() const { return m_extraReferenceCount; }
    // The checkpoint bookkeeping InitializeCheckpointing resets.
    uint32_t& CheckpointCounterA() { return m_checkpointCounterA; }
    uint32_t& CheckpointCounterB() { return m_checkpointCounterB; }
    bool& CheckpointStopMark() { return m_checkpointStop; }
    void InitializeCheckpointing();

    // Boot sector values.
    uint64_t GetVolumeSize() const { return m_volumeSize; }
    uint64_t GetDeviceSize() const { return m_deviceSize; }
    uint32_t GetBytesPerSector() const { return m_bytesPerSector; }
    uint8_t GetSectorShift() const { return m_sectorShift; }
    uint64_t GetSerialNumber() const { return m_serialNumber; }
    uint8_t GetMajorVersion() const { return m_majorVersion; }
    uint8_t GetMinorVersion() const { return m_minorVersion; }
    const char* GetTypeName() const { return m_typeName; }
    uint32_t GetBootFlags() const { return m_bootFlags; }
    // The schema ids of self-rooted child tables, stream extent tables and
    // child tables rooted in their parent.
    uint32_t GetSelfRootedChildSchema() const { return m_schemaSelfRootedChild; }
    uint32_t GetExtentTableSchema() const { return m_schemaExtentTable; }
    uint32_t GetRootedChildSchema() const { return m_schemaRootedChild; }
    bool HasNewerLayout() const { return m_newerLayout; }
    uint64_t GetHighestCluster() const { return m_highestCluster; }
    uint32_t GetContainerShiftOfVolume() const { return m_containerShiftOfVolume; }
    const uint64_t* GetSizeThresholds() const { return m_sizeThresholds; }

    // Volume-level tables. open: mount an existing table; else create it.
    Result CreateDurableTableObject(CmsBPlusTable** table, CmsTrCtx* ctx, uint64_t tableId,
                                    uint32_t schemaId, bool open, bool unused);
    Result CreateDurableFailoverTableObject(CmsFailoverBPlusTable** pair, CmsTrCtx* ctx,
                                            uint64_t firstId, uint64_t secondId, uint32_t schemaId,
                                            bool open);
    Result CreateDurableChildTable(CmsBPlusTable** table, CmsTrCtx* ctx, CmsBPlusTable* parent,
                                   const void* key, uint32_t keyLength,
                                   const SmsSchemaAndProperty* properties, bool open,
                                   bool selfRooted);
    Result InitializeVolumeAllocator(CmsTrCtx* ctx, bool open);
    // Frees what InitializeVolumeAllocator made (nothing for lent parts).
    void ReleaseVolumeAllocator();
    Result PrePopulateLog(CmsTrCtx* ctx, uint64_t clusterCount, TIER_MEDIA_TYPE media);
    void ResetStorageTier();
    Result InitializeStorageTier(CmsTrCtx* ctx);
    Result InitializeUpcaseTable(CmsTrCtx* ctx, bool open);
    Result InitializeVolumeInfoTable(CmsTrCtx* ctx, uint32_t* volumeFlags);
    Result GetRefsInfo(CmsTrCtx* ctx, uint8_t record[448]);
    Result SetRefsInfo(CmsTrCtx* ctx, const uint8_t record[448], bool commit);
    Result InitializeReparseIndexTable(CmsTrCtx* ctx, bool existing);
    Result InitVerifyBlock(CmsTrCtx* ctx);
    // The volume information table (the volume holds one reference; the
    // format sets the pair it made, the mount opens it).
    CmsFailoverBPlusTable* GetVolumeInfoTable() const { return m_volumeInfoTable; }
    void SetVolumeInfoTable(CmsFailoverBPlusTable* pair);
    CmsFailoverBPlusTable* GetReparseIndexTable() const { return m_reparseIndexTable; }
    // The label read from the volume information table (UTF-16, its
    // length in units; null when none).
    const uint16_t* GetLabel() const { return m_label; }
    uint16_t GetLabelLength() const { return m_labelLength; }
    // The verify block kept at mount.
    uint64_t GetVerifyBlockCluster() const { return m_verifyCluster; }
    uint32_t GetVerifyBlockCount() const { return m_verifyCount; }
    uint16_t GetVerifyBlockChecksum() const { return m_verifyChecksum; }
    // The log's place as the logfile information row gives it (row 1 of
    // that table): what a new volume got, or what the mount loaded; a short
    // row loads nothing, a bad one is kNtDiskCorrupt.
    uint64_t GetLogStart() const { return m_logStart; }
    uint64_t GetLogLength() const { return m_logLength; }
    // The 48 bytes of the row.
    void GetLogfileInformation(uint8_t row[48]) const;
    Result LoadLogfileInformation(const uint8_t* row, uint32_t length);
    uint32_t GetUpcaseCount() const { return m_upcaseCount; }
    // The search strategies the volume holds (made by Start; the tiering
    // one by InitializeStorageTier).
    CmsMetadataSearchStrategy* GetMetadataStrategy() const { return m_metadataStrategy; }
    CmsComposedSearchStrategy* GetComposedStrategy() const { return m_composedStrategy; }
    CmsUnboundedSearchStrategy* GetUnboundedStrategy() const { return m_unboundedStrategy; }
    CmsTieringSearchStrategy* GetTieringStrategy() const { return m_tieringStrategy; }
    // The volume analyzer: made by a writable mount only (null otherwise).
    CmsVolumeAnalyzer* GetVolumeAnalyzer() const { return m_analyzer; }
    // The record's reference of a global table slot (null when the record
    // has none there).
    LcnWithChecksum* CheckpointReference(uint32_t slot);

    TIER_MEDIA_TYPE GetStorageTierForRange(CmsTransactionCore* core, const RANGE& range) const;
    // Containers kept reserved: 2 with fewer than two storage tiers, else 6.
    uint32_t GetDefaultMaxReservedContainerCount(CmsTrCtx*, CmsRangeMap*) const {
        return m_tierCount < 2 ? 2 : 6;
    }

    // ==== end of mount: start, shutdown, superblocks, volume tables ====

    // ==== checkpoints and flush ====

    // Settles the transaction at the volume: its released clusters join the
    // pending frees, its action words and loans are cleared, its cached pins
    // move to the tables' caches and its undo records are committed;
    // tableOut (may be null) receives the table of the first undo record
    // with a reference.
    Result CommitTx(CmsTrCtx* ctx, bool flag1, bool flag2, SmsLsn* lsn, CmsTable** tableOut);
    // Clears the action words and commits the undo records (their status).
    Result Commit(CmsTrCtx* ctx, CmsTable** tableOut);

    // One checkpoint (kRefs3Ckpt… mode bits): the bound trees, the global
    // tables' tree updates, then with kRefs3CkptWriteRecord the record at
    // the next location; the device is flushed after the tree pages and
    // after the record. recorded (may be null) is set by
    // kRefs3CkptRecordContext.
    Result Checkpoint(CmsTrCtx* ctx, uint32_t mode, const void* restartData, uint32_t restartLength,
                      bool* recorded);
    // One checkpoint, two with flag 0x10 (the second after a good first).
    Result vFlush(CmsTrCtx* ctx, uint32_t flags, const void* data, uint32_t length, bool* outFlag);
    // Flags 0x2 / 0x8 checkpoint twice; a read-only volume drops 0x1, 0x2.
    Result RefsFlushVolume(CmsTrCtx* ctx, uint32_t flags);
    // The framework's flush: 0 unless started; RefsFlushVolume(3) in the
    // volume's own transaction.
    Result Flush(bool unused) override;
    Result RefsCheckpointVolume(CmsTrCtx* ctx, bool recordContext, bool freeSpaceSync,
                                bool secondOnly, bool* outFlag);
    // Drains the queued bound-set list. Bounded: a tree update that leaves
    // its set queued ends the drain with its status (kNtUnsuccessful when it
    // gave none).
    Result LazyWrite(CmsTrCtx* ctx);
    // The log is full: flush, and kErrFormatLimit when no space came free.
    Result OnFullLog(CmsTrCtx* ctx);
    // Writes the record read at mount to the next location (nothing on a
    // read-only volume); both locations then hold the same checkpoint.
    Result RewriteCheckpointRecord(CmsTrCtx* ctx);
    // Fills `record` (the record buffer's length) for the next checkpoint:
    // everything but the page header, the self reference's first cluster
    // and its checksum. kNtInvalidParameter when the references and the
    // restart data do not fit.
    Result FormatCheckpointRecord(uint8_t* record, const void* restartData, uint32_t length);
    // The page header and the self checksum of a formatted record for the
    // location (kNtInternalError, kNtCrcError as the reader refuses).
    Result SealCheckpointRecord(CmsTrCtx* ctx, uint8_t* record, uint32_t length,
                                uint64_t firstCluster);
    void TransitionCheckpointState(SmsCheckpointContext* context, SmsLsn lsn,
                                   SmsCheckpointLocation* location, bool success);
    // The trees bound to either context or location. Bounded: a set still
    // first after its update ends the pass with kNtUnsuccessful.
    Result UpdateTreesBoundToCheckpoint(CmsTrCtx* ctx);
    // Enters the ready global tables into the transaction's tree and queues
    // their updates; the table heading the bound set, or null (token: 4
    // when the container allocator's table is ready, else 0). A failure
    // leaves null and its status in `status` (may be null).
    CmsBPlusTable* BindAndQueueGlobalTablesForCheckpoint(CmsTrCtx* ctx, uint64_t* token,
                                                         Result* status = nullptr);
    // Gives back what a durable checkpoint freed (the state's maps are
    // emptied in place; spares, may be null, are only emptied).
    void EmptyRecentlyDeallocated(CmsTrCtx* ctx, SmsCheckpointState* state,
                                  CmsContainerRangeMap* spareReleased,
                                  CmsContainerRangeMap* spareFreed);
    uint32_t NotifyCheckpointFlushStart();
    void NotifyCheckpointFlushCompletion(CmsTrCtx* ctx, uint32_t flushId, bool failed,
                                         CmsContainerRangeMap* spareReleased,
                                         CmsContainerRangeMap* spareFreed);
    // Not supported: slots are filled at mount.
    Result AddTableToCheckpoint(CmsTable* table);
    // kNtNotFoundList when the table is not bound.
    Result RemoveTableFromCheckpoint(CmsTable* table);
    // Tables bound to the checkpoint by slot (filled at mount; tests fill them).
    static constexpr uint32_t kCheckpointSlots = 4;
    Result BindTableToCheckpoint(uint32_t slot, CmsTable* table);
    CmsTable* GetCheckpointTable(uint32_t slot) const {
        return slot < kCheckpointSlots ? m_checkpointTables[slot] : nullptr;
    }
    uint64_t GetFlushCount() const { return m_flushCount; }

    // ---- state mount sets up and tears down ----
    // The eight maps of the contexts and locations (container shift, 10000
    // buckets) and the lists; kErrNoMemory.
    Result InitCheckpointState();
    // Frees the maps and lists; releases the global table slots.
    void ReleaseCheckpointState();
    SmsCheckpointContext& CheckpointContext(uint32_t index) {
        return m_checkpointContexts[index & 1];
    }
    SmsCheckpointLocation& CheckpointLocation(uint32_t index) {
        return m_checkpointLocations[index & 1];
    }
    // The context now collecting (its maps made on first use; they stay
    // null when memory runs out).
    SmsCheckpointContext* GetCurrentCheckpointContext();
    SmsCheckpointContext* GetLastCheckpointContext() const { return m_lastCheckpointContext; }
    // The global tables by record slot (one reference held; null clears).
    Result SetGlobalTable(uint32_t slot, CmsBPlusTable* table);
    CmsBPlusTable* GetGlobalTable(uint32_t slot) const {
        return slot < kRefs3GlobalTableSlots ? m_globalTables.Tables[slot] : nullptr;
    }
    // The volume's queued bound-set list (flush and lazy write drain it).
    SmsBoundSetList& QueuedBoundSets() { return m_queuedBoundSets; }
    // Delete queues of tables torn down before a checkpoint took them: the
    // next checkpoint's tree update frees them like its own.
    SmsDeleteQueues& HandedDeleteQueues() { return m_handedDeleteQueues; }
    // Checkpoint statistics.
    uint64_t GetCheckpointTotal() const { return m_checkpointTotal; }
    // ==== end of checkpoints and flush ====

    // ==== reservations, trim, options ====

    void ProcessReservationUndo(SmsReservationRecord* record);
    Result ReserveForFailableOperationSlow(CmsTrCtx* ctx, uint64_t& clusters, bool keepRequest,
                                           SmsReservationRecord* record, bool pageGranular,
                                           bool allocatorReserve);
    // Free: no cluster allocated and none freed since the last checkpoint.
    Result IsRangeFree(CmsTrCtx* ctx, const RANGE& range, bool* isFree, uint32_t flag);
    // The two global reserves: second (capped at twice the log's length in
    // sectors) and first, stored in the medium allocator's summary unless
    // keepStored. A shortfall fails a writable volume (what was granted is
    // given back) and is ignored on a read-only one.
    Result SetupGlobalReservations(CmsTrCtx* ctx, uint64_t second, uint64_t first, bool keepStored);
    // The free clusters the volume reports: the medium allocator's free
    // count less its reserved count and every reservation counter; 0 when
    // they take it all.
    uint64_t GetReportedFreeClusters();
    // Clusters of the volume log (the cap of the second reserve): the
    // length the logfile information gives.
    uint64_t GetLogClusters() const { return m_logLength; }
    void SetLogClusters(uint64_t clusters) { m_logLength = clusters; }

    // Options and settings.
    void ChangeVolumeOptionDynamically(CmsTrCtx* ctx, uint32_t bits, bool on);
    void ChangeVolumeSettingDynamically(uint32_t number, const uint64_t* value);
    // Setting 1 to 6 (0 for another number).
    uint64_t GetVolumeSetting(uint32_t number) const {
        return number >= 1 && number <= kRefs3VolumeSettings ? m_settings[number - 1] : 0;
    }

    // Trim. The queue is made at mount (container shift of the volume
    // container, 10000 buckets); the volume frees it.
    Result InitializeTrimQueue(uint8_t containerShift);
    CmsContainerRangeMap* GetTrimQueue() const { return m_trimQueue.Map; }
    SmsTrimState& TrimState() { return m_trim; }
    // Stops a running or pending trim: the queue goes back to the
    // allocator's filtered view; stopForGood keeps trim from running again.
    void CancelTrim(CmsTrCtx* ctx, bool ignored, uint8_t cancelArgument, bool stopForGood);
    // Runs the trim when none runs, it is not stopped and the queue holds
    // entries.
    void PostTrim(CmsTrCtx* ctx);
    // Discards the queue's runs on the device (unless unsupported or
    // cancelled) and gives them back to the allocator; the pass repeats,
    // bounded, while entries come in meanwhile.
    void TrimWorkItemMethod(CmsTrCtx* ctx);
    // kErrNotSupported at once once the device said so; else the device's
    // status for the byte range of the clusters.
    Result DiscardClusters(uint64_t first, uint64_t count);
    // Sets bits first .. first + count - 1 when the run lies inside the
    // volume; false (nothing set) otherwise.
    bool MarkLcn(uint8_t* bitmap, uint64_t first, uint64_t count) const;
    // Frees the trim queue now (the volume frees it with itself otherwise).
    void ReleaseTrimQueue();

    // Block reference counts (made and freed by the mount; null before).
    CmsBlockRefcount* GetBlockRefcount() const { return m_blockRefcount; }
    void SetBlockRefcount(CmsBlockRefcount* refcount) { m_blockRefcount = refcount; }
    // Frees go straight to the delete queue without a refcount lookup.
    bool IsRefcountExempt() const { return m_refcountExempt; }
    void SetRefcountExempt(bool exempt) { m_refcountExempt = exempt; }

    // ==== end of reservations, trim, options ====

    // ==== table objects and table-update reservations ====

    // A B+ table object over a new copy-on-write root: at `tuple` when one
    // is given (a root not yet on disk), else at the stored reference. One
    // reference held; null when memory runs out or the reference is bad.
    // The object and its composite live in one block released with the
    // table's last reference.
    CmsBPlusTable* ProduceBTableObject(const SmsSchemaAndProperty* schema,
                                       const LcnWithChecksum* rootReference, const LcnTuple* tuple,
                                       uint32_t clustersPerPage, bool trackedByObjectTable);
    // A table embedded in the row `key` of `parent`. With an owner its pages
    // live in the owner's page table; without one it is its own root table.
    // `rowExists`: the parent row is there (an open); `create` false marks
    // the composite as not to be created. Null when memory runs out.
    CmsBPlusTable* ProduceEmbeddedBTable(const SmsSchemaAndProperty* schema, CmsTable* parent,
                                         const CmsKey& key, CmsBPlusTable* owner, bool rowExists,
                                         bool create);

    // The reservation callbacks of the object-table and parent-child-table
    // counters: the add callbacks raise the counter; the remove callbacks
    // lower it, a shortfall coming off the shared balance (the clusters
    // reserved by operations).
    void AddReservationForObjectTableUpdate(uint64_t amount);
    void RemoveReservationForObjectTableUpdate(uint64_t amount);
    void AddReservationForParentChildTableUpdate(uint64_t amount);
    void RemoveReservationForParentChildTableUpdate(uint64_t amount);

    // The trash table object (made and owned by whoever starts the volume).
    CmsTrashTable* GetTrash() const { return m_trash; }
    void SetTrash(CmsTrashTable* trash) { m_trash = trash; }

    // ==== end of table objects and table-update reservations ====

    // ==== unrecoverable metadata and triage ====

    // Metadata that could not be read, written or repaired: logged with its
    // status, first cluster (0: unknown) and owning object, counted, and the
    // volume marked as needing a check (kRefs3VolumeNeedsCheck). Nothing is
    // dropped here.
    void NotifyUnrecoverableMetadata(Result status, uint64_t location,
                                     const SmsBigIdentifier* objectId);
    uint64_t GetUnrecoverableMetadataCount() const { return m_unrecoverableMetadata; }

    // ==== end of unrecoverable metadata and triage ====

    // ==== geometry and settings ====

    uint32_t GetClusterSize() const { return m_clusterSize; }
    uint8_t GetClusterShift() const { return m_clusterShift; }
    uint64_t GetClusterCount() const { return m_clusterCount; }
    uint64_t GetVolumeBytes() const { return m_clusterCount << m_clusterShift; }
    uint32_t GetMetadataPageSize() const { return m_metadataPageSize; }
    uint32_t GetClustersPerMetadataPage() const { return m_clustersPerMetadataPage; }
    uint32_t GetTableAllocationSize() const { return m_tableAllocationSize; }
    uint64_t GetRegionGranularity() const { return m_regionGranularity; }
    uint32_t GetCompressionUnitSize() const { return m_compressionUnitSize; }
    uint32_t GetCompressionRounding() const { return m_compressionRounding; }

    uint8_t GetMetadataChecksumKind() const { return m_metadataChecksumKind; }
    uint32_t GetMetadataChecksumChunkLength() const { return m_metadataChunkLength; }
    uint8_t GetMetadataChecksumChunkShift() const { return m_metadataChunkShift; }
    uint16_t GetMetadata32BufferShift() const { return m_metadata32BufferShift; }
    uint16_t GetStream64BufferShift() const { return m_stream64BufferShift; }
    uint16_t GetMetadata64BufferShift() const { return m_metadata64BufferShift; }
    // The stream checksum kind and its row of operations (chosen by the
    // transaction context's Init; InitInternals sets the default kind).
    uint8_t GetStreamChecksumKind() const { return m_streamChecksumKind; }
    const SmsChecksumFamily* GetStreamChecksumRow() const { return m_streamChecksumRow; }
    void SetStreamChecksum(uint8_t kind, const SmsChecksumFamily* row) {
        m_streamChecksumKind = kind;
        m_streamChecksumRow = row;
    }

    // Values written into page headers.
    uint32_t GetVolumeSignature() const { return m_volumeSignature; }
    void SetVolumeSignature(uint32_t signature) { m_volumeSignature = signature; }
    uint64_t GetCheckpointSequence() const { return m_checkpointSequence; }
    void SetCheckpointSequence(uint64_t sequence) { m_checkpointSequence = sequence; }
    uint64_t GetTreeUpdateCount() const { return m_treeUpdateCount; }
    void SetTreeUpdateCount(uint64_t count) { m_treeUpdateCount = count; }
    uint32_t GetUpdateFailureCount() const { return m_updateFailureCount; }
    void SetUpdateFailureCount(uint32_t count) { m_updateFailureCount = count; }

    // Flags, options and state.
    uint64_t GetVolumeFlags() const { return m_volumeFlags; }
    void SetVolumeFlags(uint64_t bits) { m_volumeFlags |= bits; }
    void ClearVolumeFlags(uint64_t bits) { m_volumeFlags &= ~bits; }
    uint32_t GetVolumeOptions() const { return m_volumeOptions; }
    void SetVolumeOptions(uint32_t bits) { m_volumeOptions |= bits; }
    void ClearVolumeOptions(uint32_t bits) { m_volumeOptions &= ~bits; }
    uint32_t GetStateFlags() const { return m_stateFlags; }
    void SetStateFlags(uint32_t bits) { m_stateFlags |= bits; }
    void ClearStateFlags(uint32_t bits) { m_stateFlags &= ~bits; }
    bool IsReadOnly() const { return m_readOnly; }
    void SetReadOnly(bool readOnly) { m_readOnly = readOnly; }
    bool WritesSuppressed() const { return (m_stateFlags & kRefs3StateWritesSuppressed) != 0; }
    // A metadata write failed: no further metadata is written or read.
    bool IsMetadataWriteFailed() const { return (m_volumeOptions & kRefs3OptionFailed) != 0; }
    bool ReadCacheSuppressed() const { return m_readCacheSuppressed; }
    uint32_t GetReadCacheSetting() const { return m_readCacheSetting; }

    // The volume's own transaction context (made by the caller that starts
    // the engine; the volume does not free it yet) and its flush request.
    CmsTrCtx* GetVolumeContext() const { return m_trctx; }
    void SetVolumeContext(CmsTrCtx* ctx) { m_trctx = ctx; }
    bool& FlushPending() { return m_flushPending; }

    // The up-case table (65536 units, not owned), null until loaded.
    const uint16_t* GetUpcase() const { return m_upcase; }
    void SetUpcase(const uint16_t* upcase) { m_upcase = upcase; }

    // Engine parts the volume holds (not owned while the mount is not built:
    // whoever sets one frees it after the volume stops using it).
    CmsPinCache* GetPinCache() const { return m_pinCache; }
    void SetPinCache(CmsPinCache* cache) { m_pinCache = cache; }
    CmsVolumeContainer* GetVolumeContainer() const { return m_container; }
    void SetVolumeContainer(CmsVolumeContainer* container) { m_container = container; }
    CmsAllocatorBase* GetContainerAllocator() const { return m_containerAllocator; }
    CmsAllocatorBase* GetMediumAllocator() const { return m_mediumAllocator; }
    CmsAllocatorBase* GetSmallAllocator() const { return m_smallAllocator; }
    CmsGlobalAllocator* GetGlobalAllocator() const { return m_globalAllocator; }
    void SetAllocators(CmsAllocatorBase* container, CmsAllocatorBase* medium,
                       CmsAllocatorBase* small) {
        m_containerAllocator = container;
        m_mediumAllocator = medium;
        m_smallAllocator = small;
    }
    CmsSchemaTable* GetSchemaTable() const { return m_schemaTable; }
    void SetSchemaTable(CmsSchemaTable* table) { m_schemaTable = table; }
    CmsObjectTable* GetObjectTable() const { return m_objectTable; }
    void SetObjectTable(CmsObjectTable* table) { m_objectTable = table; }
    CmsBPlusTable* GetTrashTable() const { return m_trashTable; }
    CmsReadCache* GetReadCache() const { return m_readCache; }
    CmsBlockCache* GetBlockCache(uint32_t index) const {
        return index < 2 ? m_blockCaches[index] : nullptr;
    }

    // Storage tiers.
    uint32_t GetTierCount() const { return m_tierCount; }
    TIER_MEDIA_TYPE GetDefaultTier() const { return m_defaultTier; }
    TIER_MEDIA_TYPE GetMetadataTier() const { return m_metadataTier; }
    CmsRangeMap* GetTierMap() const { return m_tierMap; }

    // Reservations.
    SmsVolumeReservations& Reservations() { return m_reservations; }

    // Statistics.
    uint64_t& DeletedTableCount() { return m_deletedTables; }
    uint64_t& CorruptAllocatorPages() { return m_corruptAllocatorPages; }
    uint64_t& LostClusters() { return m_lostClusters; }

    // ==== end of geometry and settings ====

    // ==== streams ====
    // ==== end of streams ====

    // ==== file records ====
    // The tree of open file records (ordered by Refs3CompareRecordIds).
    struct RecordTree;
    // The record of the identifier: found in the tree (a reference added)
    // or made and inserted. Null when memory runs out.
    class CFileReFsRecord* CreateFileReFsRecord(const SmsBigIdentifier& id);
    // The open record of the identifier, no reference taken (null: none).
    CFileReFsRecord* FindFileReFsRecord(const SmsBigIdentifier& id) const;
    // Takes a record out of the tree (its last reference went).
    void RemoveFileReFsRecord(CFileReFsRecord* record);
    // Walks the tree in order (a tracing hook: reports nothing).
    void TraceRecords(const char* text);
    uint32_t GetOpenRecordCount() const;
    // ==== end of file records ====

    // ==== files and directories ====
    // Opens the file or directory of a packed id in the volume's context.
    Result OpenByID(uint64_t id, CFSObject** out, bool followLink) override;
    // flags kRefs3OpenOnlyOpen: answers only an object that is open already.
    Result OpenByIdFlags(uint64_t id, CFSObject** out, uint32_t flags);
    // The same in the caller's context (not committed here).
    Result OpenByID(CmsTrCtx* ctx, const SmsBigIdentifier& id, CFSObject** out, uint32_t flags);
    // Moves a deleted file that is still open from (dir, name) into
    // "$Orphan" under its packed id in upper-case hexadecimal.
    Result AddToOrpah(class CDirRefs* dir, const uint16_t* name, uint32_t units,
                      class CFileReFsRecord* record);
    // The orphan directory's name for a packed id ("2510" for 0x2510);
    // units written (at most 16) into `name`, 0 for id 0.
    static uint32_t OrphanName(uint64_t packed, uint16_t name[16]);
    // The orphan directory once made (the volume holds it, outside the
    // root's open children), and its release at dismount: open objects
    // under it are closed first (deleted files go then).
    class CDirRefs* GetOrphanDirectory() const {
        return m_orphanDirectory;
    }
    void ReleaseOrphanDirectory();
    // ==== end of files and directories ====

    // ==== security ====
    // The security descriptor store (refs3_security.h). Entries handed out
    // carry one reference for the caller unless said otherwise; statuses
    // inside are the engine's, a descriptor that cannot be read is
    // kErrInconsistent (no other descriptor stands in for it).

    // Opens the security table (0x530, schema 0x140), creating it when it
    // is missing on a writable volume; a read-only volume goes on without.
    Result SecurityInitialize(CmsTrCtx* ctx);
    // openExisting: opens the "Security Descriptor Stream" file and loads
    // the root's and the metadata directory's entries; clear (the first
    // writable mount after a format): creates the file and gives the root
    // s_LeSecurityDef and the metadata directory s_LeSecurityDef2.
    Result OpenSecurityFile(CmsTrCtx* ctx, bool openExisting);
    // Gives the record its entry when it has none: the stored descriptor
    // its pair names, s_LeSecurityDef2 for a pair with security id 0.
    // kErrInconsistent when the pair names a descriptor that cannot be
    // read (or the table is missing): the record gets none.
    Result RefsLoadSecurityDescriptor(CmsTrCtx* ctx, class CFileReFsRecord* record);
    // A new descriptor for the record: stored (or found) in the table, the
    // record's pair and entry changed and its standard information written
    // and committed. kErrReadOnly on a volume that may not be written; on
    // any failure the record keeps its old pair and entry. pairOut may be
    // null.
    Result RefsModifySecurity(CmsTrCtx* ctx, CFileReFsRecord* record, const void* descriptor,
                              uint32_t length, struct RefsSecurity* pairOut);
    // The entry a new file or directory below `parent` takes (the parent's
    // descriptor, stored in the table), one reference for the caller, who
    // hands it to the new record and writes entry->Security into its
    // standard information. May commit the transaction. kErrInconsistent
    // when the parent's descriptor cannot be read, kErrReadOnly on a
    // read-only volume, kErrNoMemory.
    Result RefsInheritSecurity(CmsTrCtx* ctx, CFileReFsRecord* parent,
                               struct RefsSecurityShared** entry);
    // Gives the record an entry of the descriptor without touching the
    // table (its pair is left as it is).
    Result RefsSetFcbSecurityFromDescriptor(CFileReFsRecord* record, const void* descriptor,
                                            uint32_t length);
    // The entry of a pair: cached, else read from the table. *out null
    // without a security table; kErrInconsistent when no sound row exists.
    Result RefsCacheSharedSecurityBySecurityId(CmsTrCtx* ctx, const RefsSecurity& pair,
                                               RefsSecurityShared** out);
    // The entry of a descriptor, found or added in the table (its security
    // id stays 0 when it could not be stored); null when memory runs out.
    RefsSecurityShared* RefsCacheSharedSecurityByDescriptor(CmsTrCtx* ctx, const void* descriptor,
                                                            uint32_t length, bool unused);
    // The volume's entry of s_FileSecurity (no reference for the caller);
    // null when memory runs out.
    RefsSecurityShared* DefaultSecurity(CmsTrCtx* ctx);

    // Table steps. The row's value and a row buffer from the transaction,
    // which the caller gives back (ctx->PushRow); kNtNotFoundList when the
    // row is missing, kErrInconsistent when it is not the pair's.
    Result RefsSecurityGetDescriptorById(CmsTrCtx* ctx, const RefsSecurity& pair,
                                         const uint8_t** value, CmsRowWithBuffer** rowBuffer);
    // Fills in the entry's security id: found, or added as the next id of
    // its hash. kNtNotFoundList on a read-only volume; a failed insert
    // leaves the id 0 and aborts the transaction.
    Result GetSecurityIdFromSecurityDescriptorUnsafe(CmsTrCtx* ctx, RefsSecurityShared* entry);
    // Searches the rows of the entry's hash: 0 (the entry takes the row's
    // pair) or kNtNotFoundList; count (may be null) gets the id the next
    // row of the hash receives.
    Result RefsSecurityFindMatchingDescriptor(CmsTrCtx* ctx, RefsSecurityShared* entry,
                                              uint32_t* count);
    // Inserts one row; kNtRowExists when the key is there already.
    Result RefsSecurityAddDescriptorToTable(CmsTrCtx* ctx, const RefsSecurity& pair,
                                            const void* value, uint32_t length);

    // Cache steps (the caller serialises; no reference is taken unless
    // said). The cached entry of the bytes, else a new uncached one with
    // count 0; null when memory runs out.
    RefsSecurityShared* GetSharedSecurityFromDescriptorUnsafe(const void* descriptor,
                                                              uint32_t length, bool unused);
    RefsSecurityShared* FindCachedSharedSecurityByHashUnsafe(const void* descriptor,
                                                             uint32_t length, uint32_t hash);
    // Puts the entry into its slot (one reference for the slot); the entry
    // there before loses the slot's reference.
    void AddCachedSharedSecurityUnsafe(RefsSecurityShared* entry);
    // Drops one reference (the entry is freed at 0) and clears *entry.
    void RemoveReferenceSharedSecurityUnsafe(RefsSecurityShared** entry);
    // Dismount: the table closed, the default entry and the 128 slots freed.
    void ReleaseSecurity();

    CmsBPlusTable* GetSecurityTable() const { return m_securityTable; }
    const RefsSecurityShared* SecurityCacheSlot(uint32_t slot) const {
        return slot < kRefs3SecurityCacheSlotCount ? m_securityCache[slot] : nullptr;
    }
    static constexpr uint32_t kRefs3SecurityCacheSlotCount = 128;
    // ==== end of security ====

    // ==== volume log ====

    // Makes (create) or opens the volume's log; the four places are bytes.
    // options: kMlOpen… bits; maxRecordSize 0 means 4096; baseLsn (may be
    // null) makes a fresh log one cycle past it and is raised the same way.
    // kNtInvalidParameter for a log of 8192 bytes or less, not whole pages
    // or not page-aligned; kNtDiskCorrupt when neither control page serves.
    Result OpenLog(bool create, uint64_t logSize, uint64_t logStart, uint64_t controlA,
                   uint64_t controlB, uint32_t options, uint32_t maxRecordSize, SmsLsn* baseLsn,
                   class MlLog** log);
    // Start's log step: the logfile information table (made on create,
    // read on mount), then the durable log's start and, inside it, the
    // restart.
    Result InitializeVolumeRedoLog(CmsTrCtx* ctx, bool open, uint64_t* report);
    // The volume's log object (null before the log step).
    class CmsDurableLog* GetDurableLog() const {
        return m_durableLog.Log;
    }
    // The mount-info flags the log step reported.
    uint64_t GetLogReport() const { return m_logReport; }
    // Why the log could not be opened at mount (0 when it was, or none
    // asked); the volume is then read-only. (A replay's failure is the redo
    // status.)
    Result GetLogOpenStatus() const;

    // The durable log the volume owns, freed with it.
    struct SmsOwnedDurableLog {
        class CmsDurableLog* Log = nullptr;
        api::IBaseMemoryManager* Memory = nullptr;

        SmsOwnedDurableLog() = default;
        ~SmsOwnedDurableLog() { Reset(); }
        SmsOwnedDurableLog(const SmsOwnedDurableLog&) = delete;
        SmsOwnedDurableLog& operator=(const SmsOwnedDurableLog&) = delete;
        void Reset();
    };

    // ==== end of volume log ====

    // ==== log redo ====
    // Why the last log restart left the log as it was (0 when it replayed,
    // or none ran): the volume then stays read-only with its log kept.
    Result GetRedoStatus() const { return m_redoStatus; }
    void SetRedoStatus(Result status) { m_redoStatus = status; }
    // The start registers the global tables with the checkpoint after its
    // log step; the checkpoint that makes a replay durable (and names the
    // emptied log) must write them, so the restart registers them first.
    Result RegisterGlobalTablesForRedo();
    // ==== end of log redo ====

    // ==== file system start ====
    // The mount (refs3_fs_init.cpp). Init keeps the first device, runs
    // ReInit and traces the mount; it answers library codes:
    // kErrNotRecognised only when the device holds no ReFS 3.x volume,
    // kErrInconsistent for a damaged one, kErrNoMemory, kErrReadOnly.
    // ReInit mounts, or switches a read-only mount to read-write. Mount
    // flag kRefs3MountReadOnly (or a read-only device) mounts read-only:
    // nothing is written to the device.
    static constexpr uint64_t kRefs3MountReadOnly = 0x20000000;
    Result ReInit(uint64_t flags, uint64_t* report) override;
    // The "Volume Direct IO File" {lo 0x100, hi 0x520} of the metadata
    // directory: opened, or created (existing false) with s_LeSecurityDef2.
    Result InitDasdFile(CmsTrCtx* ctx, bool existing);
    // The "Reparse Index" file {lo 0x400, hi 0x520}, kept by the volume.
    Result InitReparseIndexFile(CmsTrCtx* ctx, bool existing);
    // Sets (set) or clears bits of the volume flags in the volume
    // information record and writes it back (committing when asked).
    Result RefsSetClearVolumeFlag(CmsTrCtx* ctx, uint32_t bits, bool set, bool commit);
    // An engine status as the framework is answered: library codes as they
    // are, a full volume kErrFormatLimit, any other engine failure
    // kErrInconsistent (the boot sector alone says "not ReFS 3.x").
    static Result BoundaryStatus(Result status);

    // The mount's objects (null until mounted). The root directory is also
    // the framework's root (GetRoot).
    bool IsMounted() const { return m_mounted; }
    class CDirRefs* GetRootDirectory() const {
        return m_rootDirectory;
    }
    CDirRefs* GetMetadataDirectory() const { return m_metadataDirectory; }
    CFileReFsRecord* GetRootRecord() const { return m_rootRecord; }
    CFileReFsRecord* GetMetadataRecord() const { return m_metadataRecord; }
    CFileReFsRecord* GetReparseIndexRecord() const { return m_reparseIndexRecord; }
    // The volume flags read from the volume information record at mount.
    uint32_t GetMountVolumeFlags() const { return m_mountVolumeFlags; }
    // ==== end of file system start ====

    // ==== control codes and volume information ====
    // The file record behind a framework object of this volume (null for
    // another kind); parent (may be null) receives its parent directory,
    // the root for the root.
    class CFileReFsRecord* CastFsObject(CFSObject* object, class CDirRefs** parent) const;
    // The metadata survey: mounts the device read-only, scans the volume's
    // global tables and walks every directory and file; one bit per
    // cluster the volume read. The bitmap comes from the volume's memory
    // manager and belongs to the caller.
    Result GetVolumeMetaBitmap(api::IDeviceRWBlock* device, api::IMessage* sink, uint8_t** bitmap,
                               uint64_t* bits, uint32_t* shift, uint64_t* outside);
    // Reads every row of a table (both copies of a failover pair), so
    // that its pages are read.
    Result ScanTable(CmsTrCtx* ctx, CmsTable* table);
    // Ends a step in the context: committed on success, else aborted; the
    // context released. The step's status, or the commit's or release's.
    Result EndStep(CmsTrCtx* ctx, Result status);
    // ==== end of control codes and volume information ====

protected:
    CFileSystemRefs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                    api::IBaseLog* log);
    ~CFileSystemRefs() override;

    // The allocator of a table's pages: its master table's, else the small one.
    CmsAllocatorBase* AllocatorFor(CmsBPlusTable* table) const;
    // Allocates the clusters of a page into a tuple (runs laid out cluster
    // by cluster, at most four entries).
    Result AllocatePageTuple(CmsTrCtx* ctx, CmsBPlusTable* table, uint32_t clusters,
                             LcnTuple* tuple);

    // Geometry.
    uint32_t m_clusterSize = 0;
    uint8_t m_clusterShift = 0;
    uint64_t m_clusterCount = 0;
    uint32_t m_metadataPageSize = 0;
    uint32_t m_clustersPerMetadataPage = 0;
    uint32_t m_tableAllocationSize = 0;
    uint64_t m_regionGranularity = 0;
    uint32_t m_compressionUnitSize = 0;
    uint32_t m_compressionRounding = 0;

    // Checksums.
    uint8_t m_metadataChecksumKind = 2;
    uint32_t m_metadataChunkLength = 0;
    uint8_t m_metadataChunkShift = 0;
    uint16_t m_metadata32BufferShift = 0;
    uint16_t m_stream64BufferShift = 0;
    uint16_t m_metadata64BufferShift = 0;
    uint8_t m_streamChecksumKind = 0;
    const SmsChecksumFamily* m_streamChecksumRow = nullptr;

    // Checkpoint values.
    uint32_t m_volumeSignature = 0;
    uint64_t m_checkpointSequence = 0;
    uint64_t m_treeUpdateCount = 0;
    uint32_t m_updateFailureCount = 0;

    // Flags and options.
    uint64_t m_volumeFlags = 0;
    uint32_t m_volumeOptions = kRefs3DefaultOptions;
    uint32_t m_stateFlags = 0;
    bool m_readOnly = false;
    bool m_readCacheSuppressed = false;
    uint32_t m_readCacheSetting = 0;
    uint32_t m_readCacheActive = 0;

    // The engine.
    CmsTrCtx* m_trctx = nullptr;
    bool m_flushPending = false;
    const uint16_t* m_upcase = nullptr;
    CmsPinCache* m_pinCache = nullptr;
    CmsVolumeContainer* m_container = nullptr;
    CmsAllocatorBase* m_containerAllocator = nullptr;
    CmsAllocatorBase* m_mediumAllocator = nullptr;
    CmsAllocatorBase* m_smallAllocator = nullptr;
    CmsGlobalAllocator* m_globalAllocator = nullptr;
    CmsSchemaTable* m_schemaTable = nullptr;
    CmsObjectTable* m_objectTable = nullptr;
    CmsBPlusTable* m_trashTable = nullptr;
    CmsReadCache* m_readCache = nullptr;
    CmsBlockCache* m_blockCaches[2] = {};
    CmsTable* m_checkpointTables[kCheckpointSlots] = {};

    // Storage tiers.
    uint32_t m_tierCount = 1;
    TIER_MEDIA_TYPE m_defaultTier = TierMediaAny;
    TIER_MEDIA_TYPE m_metadataTier = TierMediaAny;
    CmsRangeMap* m_tierMap = nullptr;

    SmsVolumeReservations m_reservations = {};

    // Statistics.
    uint64_t m_deletedTables = 0;
    uint64_t m_corruptAllocatorPages = 0;
    uint64_t m_lostClusters = 0;
    uint64_t m_flushCount = 0;

    // The metadata read map.
    uint8_t* m_readMap = nullptr;
    // The verified pages (refs3_fs_page.cpp), made at the first read.
    struct VerifiedPages;
    VerifiedPages* m_verifiedPages = nullptr;
    uint32_t m_readsOutsideVolume = 0;

    // ==== fields: mount: start, shutdown, superblocks, volume tables ====
    // Start's steps after its first checks, the table steps, and the
    // global tables handed to the checkpoint.
    // reservation: the clusters a new volume's second global reserve asks.
    Result StartEngine(CmsTrCtx* ctx, const uint8_t* guid, uint64_t reservation);
    Result StartTables(CmsTrCtx* ctx, bool open, uint64_t reservation);
    Result RegisterGlobalTables();
    void ReleaseVolumeTables();
    // The table factories' steps: the schema (kNtInvalidParameter when
    // unknown), a new table's clusters per page, one page from the medium
    // allocator, and a table object opened from the object table or made
    // on a new page (with its creation undo record).
    Result LookupSchema(uint32_t schemaId, const SmsSchemaAndProperty** schema) const;
    uint32_t TableClustersPerPage(const SmsSchemaAndProperty* schema, bool failover) const;
    Result AllocateTablePage(CmsTrCtx* ctx, uint32_t clusters, LcnTuple* tuple);
    Result ProduceVolumeTable(CmsTrCtx* ctx, const SmsSchemaAndProperty* schema, uint64_t tableId,
                              uint32_t clusters, bool open, CmsBPlusTable** table, CmsData* data);
    Result MakeSearchStrategies();
    void FreeSearchStrategies();
    CmsMetadataSearchStrategy* m_metadataStrategy = nullptr;
    CmsComposedSearchStrategy* m_composedStrategy = nullptr;
    CmsUnboundedSearchStrategy* m_unboundedStrategy = nullptr;
    CmsTieringSearchStrategy* m_tieringStrategy = nullptr;
    CmsVolumeAnalyzer* m_analyzer = nullptr;
    bool m_ownsSchemaTable = false;
    bool m_ownsObjectTable = false;
    bool m_ownsBlockRefcount = false;
    bool m_ownsTrash = false;
    bool m_ownsBlockCaches = false;
    bool m_dtorDone = false;
    // The rows of InitInternals and InitFromBoot beyond the shared geometry.
    uint64_t m_volumeSize = 0;
    uint64_t m_deviceSize = 0;
    uint32_t m_bytesPerSector = 0;
    uint8_t m_sectorShift = 0;
    uint32_t m_containerShiftOfVolume = 0;
    uint64_t m_sizeThresholds[3] = {};
    uint64_t m_highestCluster = 0;
    uint8_t* m_clusterBuffer = nullptr;
    uint64_t m_serialNumber = 0;
    uint8_t m_majorVersion = 0;
    uint8_t m_minorVersion = 0;
    char m_typeName[8] = {};
    uint32_t m_bootFlags = 0;
    uint32_t m_schemaSelfRootedChild = 0x110;
    uint32_t m_schemaExtentTable = 0x120;
    uint32_t m_schemaRootedChild = 0x170;
    uint32_t m_schemaCounter = 1;
    bool m_newerLayout = false;
    // Marks.
    bool m_readOnlyMount = false;
    bool m_mounting = false;
    // The context the volume made (freed with it), whichever one a caller
    // has set as the volume's context.
    CmsTrCtx* m_ownContext = nullptr;
    // Checkpoint state.
    bool m_started = false;
    bool m_running = false;
    uint64_t m_checkpointCluster[2] = {};
    uint32_t m_checkpointClusters[2] = {};
    uint32_t m_nextCheckpointIndex = 0;
    uint8_t* m_checkpointRecord = nullptr;
    uint64_t m_restartClock = 0;
    SmsLsn m_oldestLsn = 0;
    uint8_t* m_restartData = nullptr;
    uint32_t m_restartDataLength = 0;
    uint8_t* m_extraReferences = nullptr;
    uint32_t m_extraReferenceBytes = 0;
    uint32_t m_extraReferenceCount = 0;
    uint32_t m_checkpointCounterA = 0;
    uint32_t m_checkpointCounterB = 0;
    bool m_checkpointStop = false;
    // Volume tables and what the mount read from them.
    CmsFailoverBPlusTable* m_volumeInfoTable = nullptr;
    CmsFailoverBPlusTable* m_reparseIndexTable = nullptr;
    uint16_t* m_upcaseData = nullptr;
    uint32_t m_upcaseCount = 0;
    uint64_t m_verifyCluster = 0;
    uint32_t m_verifyCount = 0;
    uint16_t m_verifyChecksum = 0;
    uint64_t m_logStart = 0;
    uint64_t m_logEnd = 0;
    uint64_t m_logLength = 0;
    uint64_t m_logControl[2] = {};
    uint64_t m_logSequence = 0;
    uint16_t* m_label = nullptr;
    uint16_t m_labelLength = 0;
    TIER_MEDIA_TYPE m_alternateTier = TierMediaHdd;
    // ==== end of fields: mount: start, shutdown, superblocks, volume tables ====

    // ==== fields: checkpoints and flush ====
    SmsCheckpointContext m_checkpointContexts[2];
    SmsCheckpointLocation m_checkpointLocations[2];
    uint32_t m_currentContext = 0;
    SmsCheckpointContext* m_lastCheckpointContext = nullptr;
    SmsGlobalTableSlots m_globalTables;
    SmsBoundSetList m_queuedBoundSets;
    SmsDeleteQueues m_handedDeleteQueues;
    uint32_t m_checkpointCount1 = 0;
    uint32_t m_checkpointCount2 = 0;
    uint64_t m_checkpointTotal = 0;

    // One bound set's tree update for the checkpoint.
    Result RunBoundTreeUpdate(CmsTrCtx* ctx, CmsBPlusTable* head, SmsCheckpointContext* context,
                              uint32_t mode, bool* written, bool* moreNeeded, uint64_t token);
    // The device flush that orders tree pages before the record, and the
    // record before what follows.
    Result FlushDeviceForCheckpoint();
    // Runs the owners' tree updates until the list is empty; a set that
    // stays first ends it (bounded).
    Result DrainBoundSetList(CmsTrCtx* ctx, SmsBoundSetList& list, bool stopOnFailed, Result* last);
    // The flush of a volume that was not started: the device only.
    Result FlushUnstarted(uint32_t flags);
    // The free space the volume reports for the log.
    uint64_t FreeSpaceForLog() const;
    // Makes a durable checkpoint's freed clusters allocatable again.
    void ReleaseFreedClusters(CmsTrCtx* ctx, CmsContainerRangeMap* freed);

public:
    // The allocators' views and summaries go into their tables (and the
    // transaction commits), so the trees written next name every cluster
    // handed out or given back until now.
    Result PersistAllocatorState(CmsTrCtx* ctx);
    // Pages replaced outside a checkpoint wait here, by the allocator that
    // gave them out, for the next checkpoint to free them there. False
    // when the allocator is none of the volume's three.
    bool QueueReplacedPage(CmsTrCtx* ctx, CmsBPlusTable* table, const LcnTuple& tuple,
                           Result* status);
    // Frees a replaced page's clusters through its table's allocator for
    // the checkpoint: the context holds them back until a record that no
    // longer names them is durable.
    Result FreeReplacedPage(CmsTrCtx* ctx, CmsBPlusTable* table, const LcnTuple& tuple,
                            SmsCheckpointContext* checkpoint);
    // Frees everything QueueReplacedPage holds (the checkpoint's first step).
    Result FreeQueuedReplacedPages(CmsTrCtx* ctx, SmsCheckpointContext* checkpoint);
    // True when the table's pages come from one of the volume's three
    // allocators (the only ones freed that way).
    bool FreesReplacedPages(CmsBPlusTable* table) const {
        return ReplacedPageQueueIndex(AllocatorFor(table)) >= 0;
    }
    uint64_t QueuedReplacedClusters() const { return m_queuedReplacedClusters; }
    bool IsReplacedPageQueued(uint64_t cluster) const;
    Result FreeReplacedRuns(CmsTrCtx* ctx, CmsAllocatorBase* allocator, const RANGE* runs,
                            uint32_t count, SmsCheckpointContext* checkpoint);

private:
    int ReplacedPageQueueIndex(const CmsAllocatorBase* allocator) const;
    SmsOwnedRangeMap m_replacedPages[3];
    uint64_t m_queuedReplacedClusters = 0;
    // The record's bytes at the next location.
    uint32_t NextRecordBytes() const {
        return m_checkpointClusters[m_nextCheckpointIndex] << m_clusterShift;
    }
    // ==== end of fields: checkpoints and flush ====

    // ==== fields: reservations, trim, options ====
    uint64_t m_settings[kRefs3VolumeSettings] = {};
    SmsOwnedRangeMap m_trimQueue;
    SmsTrimState m_trim = {};
    CmsBlockRefcount* m_blockRefcount = nullptr;
    bool m_refcountExempt = false;
    // ==== end of fields: reservations, trim, options ====

    // ==== fields: table objects and table-update reservations ====
    CmsTrashTable* m_trash = nullptr;
    // ==== end of fields: table objects and table-update reservations ====

    // ==== fields: unrecoverable metadata and triage ====
    uint64_t m_unrecoverableMetadata = 0;
    // ==== end of fields: unrecoverable metadata and triage ====

    // ==== fields: streams ====
    // ==== end of fields: streams ====

    // ==== fields: file records ====
    // Made with the first record, freed with the last.
    RecordTree* m_recordTree = nullptr;
    // ==== end of fields: file records ====

    // ==== fields: files and directories ====
    Result PrepareOrphanDirectory();
    class CDirRefs* m_orphanDirectory = nullptr;
    // ==== end of fields: files and directories ====

    // ==== fields: security ====
    CmsBPlusTable* m_securityTable = nullptr;
    RefsSecurityShared* m_securityCache[kRefs3SecurityCacheSlotCount] = {};
    RefsSecurityShared* m_defaultSecurity = nullptr;
    // The table was made by this start (the checkpoints write it).
    bool m_securityTableCreated = false;
    // RefsCacheSharedSecurityByDescriptor; stored (may be null) gets the
    // status of storing a new descriptor (0 when it was found or stored).
    RefsSecurityShared* CacheSharedSecurityByDescriptor(CmsTrCtx* ctx, const void* descriptor,
                                                        uint32_t length, Result* stored);
    // ==== end of fields: security ====

    // ==== fields: volume log ====
    SmsOwnedDurableLog m_durableLog;
    uint64_t m_logReport = 0;
    // ==== end of fields: volume log ====

    // ==== fields: log redo ====
    Result m_redoStatus = 0;
    // ==== end of fields: log redo ====

    // ==== fields: file system start ====
    bool m_mounted = false;
    CDirRefs* m_rootDirectory = nullptr;
    CDirRefs* m_metadataDirectory = nullptr;
    CFileReFsRecord* m_rootRecord = nullptr;
    CFileReFsRecord* m_metadataRecord = nullptr;
    CFileReFsRecord* m_reparseIndexRecord = nullptr;
    uint32_t m_mountVolumeFlags = 0;
    // Releases the mount's objects (dismount, or a mount that failed).
    void ReleaseMountObjects();
    // ReInit's steps after Start: the volume information, the root, the
    // metadata directory, the security store and the system files.
    Result MountObjects(CmsTrCtx* ctx, struct RefsBoot* boot);
    // A writable mount's marks: 0x0103 and volume flag 0x4 cleared in the
    // volume information, flag 0x10 cleared, boot flag 0x2 set (every
    // write checked).
    Result MarkMountedWritable(CmsTrCtx* ctx, RefsBoot* boot, uint32_t volumeFlags);
    // A file of the metadata directory: opened, or made with an empty data
    // stream and s_LeSecurityDef2. One reference for the caller.
    Result OpenSystemFile(CmsTrCtx* ctx, uint64_t low, const uint16_t* name, uint32_t units,
                          bool existing, CFileReFsRecord** out);
    // ==== end of fields: file system start ====

    // ==== fields: control codes and volume information ====
    Result OnGetFsType();
    Result OnGetVolumeBitmap();
    Result OnGetFsVersion();
    Result OnGetBytesPerVolume();
    Result OnGetVolumeLcn2Lbo();
    Result OnGetVolumeLbo2Lcn();
    Result OnGetVolumeInfo();
    Result OnTrimRange();
    Result OnGetRetrievalPointers();
    Result OnGetSecurityDesc();
    Result OnSetSecurityDesc();
    Result OnGetReparsePoint();
    Result WriteSerialNumber(uint64_t serial);
    // ==== end of fields: control codes and volume information ====
};

}  // namespace VOZD
