// The ReFS 1.x volume: mount, page access, volume information, checkpoints,
// flush and shutdown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/message.h"
#include "vozd/api/rb_tree.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/refs1_pagecache.h"
#include "vozd/src/refs/refs_ioctl.h"

namespace VOZD {

// ==== records: mount, volume information, checkpoint and shutdown ====

// Page numbers of the fixed places: the first superblock copy, and the pages
// the allocator tables of a new volume start on (large, medium, small).
inline constexpr uint64_t kRefs1SuperBlockPage = 30;
inline constexpr uint64_t kRefs1LargeAllocatorRootPage = 0x22;
inline constexpr uint64_t kRefs1MediumAllocatorRootPage = 0x21;
inline constexpr uint64_t kRefs1SmallAllocatorRootPage = 0x20;

// Roots named by a checkpoint record, in record order.
enum Refs1Root : uint32_t {
    kRefs1RootObjectTable = 0,
    kRefs1RootLargeAllocator = 1,
    kRefs1RootMediumAllocator = 2,
    kRefs1RootSmallAllocator = 3,
    kRefs1RootSchemaTable = 4,
    kRefs1RootParentChild = 5,
    kRefs1RootCount = 6,
};

// The volume's flags word.
inline constexpr uint64_t kRefs1Mounted = 0x1;
inline constexpr uint64_t kRefs1WritesSuppressed = 0x800;  // every write succeeds untouched
inline constexpr uint64_t kRefs1NoDiscard = 0x8000;        // the device refused a discard
inline constexpr uint64_t kRefs1MountedReadOnly = 0x200000;
// The device state word: the read-only mirror, and the bit that keeps
// flushes from writing checkpoint records.
inline constexpr uint32_t kRefs1DeviceReadOnly = 0x1;
inline constexpr uint32_t kRefs1NoCheckpointWrites = 0x8000000;

// OpenByIdFlags: only an object that is already open.
inline constexpr uint32_t kRefs1OpenOnlyOpen = 0x2;

// Volume-information flags (RefsVolumeInfo1::Flags).
inline constexpr uint32_t kRefs1InfoNew = 0x4;
inline constexpr uint32_t kRefs1InfoClearOnMount = 0x10;

// Superblock page head (three copies of the page).
struct SmsSuperBlock1 {
    uint8_t Header[48];  // SmsPageHeader1
    uint8_t VolumeGuid[16];
    uint64_t Unused40;
    uint64_t Generation;
    uint32_t CheckpointArrayOffset;  // at least 0xA0
    uint32_t CheckpointCount;        // 2
    uint32_t SelfChecksumOffset;
    uint32_t SelfChecksumLength;  // 24
    uint8_t Unused60[64];
    uint64_t Checkpoints[2];
    uint8_t SelfChecksum[24];
};
static_assert(sizeof(SmsSuperBlock1) == 0xC8);
static_assert(offsetof(SmsSuperBlock1, VolumeGuid) == 0x30);
static_assert(offsetof(SmsSuperBlock1, Generation) == 0x48);
static_assert(offsetof(SmsSuperBlock1, CheckpointArrayOffset) == 0x50);
static_assert(offsetof(SmsSuperBlock1, SelfChecksumOffset) == 0x58);
static_assert(offsetof(SmsSuperBlock1, Checkpoints) == 0xA0);
static_assert(offsetof(SmsSuperBlock1, SelfChecksum) == 0xB0);

// Checkpoint record head; the root offsets run on past RootOffsets[0].
struct SmsCheckpointRecord1 {
    uint8_t Header[48];      // SmsPageHeader1
    uint16_t ReaderVersion;  // a reader must support it; 0
    uint16_t Unused32;
    uint16_t VersionLow;
    uint16_t VersionHigh;
    uint32_t SelfChecksumOffset;
    uint32_t SelfChecksumLength;  // 24
    uint64_t Sequence;
    uint32_t UserDataOffset;  // 0 when none
    uint32_t UserDataLength;
    uint8_t Unused50[8];
    uint32_t RootCount;  // 6 + extra roots
    uint32_t RootOffsets[1];
};
static_assert(sizeof(SmsCheckpointRecord1) == 0x60);
static_assert(offsetof(SmsCheckpointRecord1, ReaderVersion) == 0x30);
static_assert(offsetof(SmsCheckpointRecord1, VersionLow) == 0x34);
static_assert(offsetof(SmsCheckpointRecord1, SelfChecksumOffset) == 0x38);
static_assert(offsetof(SmsCheckpointRecord1, Sequence) == 0x40);
static_assert(offsetof(SmsCheckpointRecord1, UserDataOffset) == 0x48);
static_assert(offsetof(SmsCheckpointRecord1, RootCount) == 0x58);
static_assert(offsetof(SmsCheckpointRecord1, RootOffsets) == 0x5C);

// One of the two alternating checkpoint places.
struct SmsCheckpointContext1 {
    uint64_t Page;                      // the record's page (30 until the superblock is read)
    uint32_t Pages;                     // 1
    uint32_t BufferSize;                // 0x4000
    uint8_t* Buffer;                    // the record image
    uint8_t* Roots[kRefs1RootCount];    // LcnWithChecksum1 references inside Buffer
    CmsRangeMap1* RecentlyDeallocated;  // ranges freed while this context was current
    uint64_t DeallocatedCount;          // pages of those not yet given back
    uint8_t Valid;                      // its last checkpoint was written or unchanged
    uint8_t OnDisk;                     // Buffer holds what its place on disk holds
};

// The volume information record (row 0x520 of the volume information table);
// the bytes this driver does not read are written back as read.
struct RefsVolumeInfo1 {
    uint8_t Unused0[128];
    uint8_t MajorVersion;  // 1
    uint8_t MinorVersion;
    uint16_t MountMark;  // 0x101 after a writable mount
    uint32_t Flags;      // kRefs1Info…
    uint8_t Unused136[8];
    uint64_t FormatTime;
    uint8_t Unused152[24];
    uint64_t SpareCapacity;  // wanted amount
    uint64_t FirstReserve;   // wanted amount
    uint8_t Unused192[272];
};
static_assert(sizeof(RefsVolumeInfo1) == 464);
static_assert(offsetof(RefsVolumeInfo1, MajorVersion) == 128);
static_assert(offsetof(RefsVolumeInfo1, MountMark) == 130);
static_assert(offsetof(RefsVolumeInfo1, Flags) == 132);
static_assert(offsetof(RefsVolumeInfo1, FormatTime) == 144);
static_assert(offsetof(RefsVolumeInfo1, SpareCapacity) == 176);
static_assert(offsetof(RefsVolumeInfo1, FirstReserve) == 184);

// Row keys of the volume information table.
inline constexpr uint64_t kRefs1VolumeInfoObject = 0x500;
inline constexpr uint32_t kRefs1VolumeInfoSchema = 0x150;
inline constexpr uint64_t kRefs1LabelRow = 0x510;
inline constexpr uint64_t kRefs1VolumeInfoRow = 0x520;
inline constexpr uint64_t kRefs1UpcaseRow = 0x530;
inline constexpr uint64_t kRefs1VerifyBlockRow = 0x540;

// A space reservation: given back by ProcessReservationUndo. Flags in
// raise/lower pairs by Clusters (a lowering stops at 0).
inline constexpr uint32_t kResrvRaiseSpare = 0x1;
inline constexpr uint32_t kResrvLowerSpare = 0x2;
inline constexpr uint32_t kResrvRaiseTreeUpdate = 0x10;
inline constexpr uint32_t kResrvLowerTreeUpdate = 0x20;
inline constexpr uint32_t kResrvRaiseReserved = 0x40;
inline constexpr uint32_t kResrvLowerReserved = 0x80;
inline constexpr uint32_t kResrvRaiseSecond = 0x100;
inline constexpr uint32_t kResrvLowerSecond = 0x200;
struct ResrvUndo1 {
    uint64_t Clusters;
    CmsAllocator* Allocator;
    uint32_t Flags;
};

// A wanted amount and what is held of it.
struct Refs1Reserve {
    uint64_t Wanted;
    uint64_t Held;
};

// What CreateOneAllocator builds one volume allocator from.
struct SmsAllocatorParameters1 {
    uint32_t Root;  // Refs1Root
    uint64_t IdentifierHigh;
    uint64_t IdentifierLow;
    uint64_t ObjectId;
    uint32_t GranularityShift;
    uint32_t ReleaseThreshold;
    uint32_t Unread;
    uint32_t MinimumRunShift;
    CmsAllocator* Parent;
    CmsAllocator** Target;
};

// ==== end of records: mount, volume information, checkpoint and shutdown ====

class CFileSystemRefs1 : public CFileSystem,
                         protected refs_ioctl::CIoRequest<CFileReFsRecord1, CDirRefs1> {
public:
    // ==== mount, volume information, checkpoint and shutdown ====

    // A new unmounted volume (needs a start), null when memory runs out.
    static CFileSystemRefs1* Create(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                    api::ITime* time, api::IBaseLog* log);

    // Framework operations.
    void Destroy() override;
    Result Flush(bool unused) override;

    // The boot-sector step of a mount: reads, never writes.
    Result InitFromBoot(bool traceAlternative);
    // An engine image without a boot sector: the whole device, 512-byte
    // sectors, 64 KiB clusters. Keeps the device (not owned).
    Result InitFromDevice(api::IDeviceRWBlock* device);
    // Engine start; guid (16 bytes) makes a new volume, null opens one.
    Result Start(CmsTrCtx1* ctx, const uint8_t* guid, uint64_t reserve1, uint64_t reserve2);
    Result ReadSuperBlock(CmsTrCtx1* ctx);
    Result ReadLatestCheckpoint(CmsTrCtx1* ctx);
    Result InitializeVolumeAllocator(CmsTrCtx1* ctx, bool openExisting);
    Result CreateOneAllocator(SmsAllocatorParameters1* parameters);
    Result CreateSuperBlock(CmsTrCtx1* ctx, const uint8_t* guid);

    // Volume information and durable tables.
    Result InitializeVolumeInfoTable(CmsTrCtx1* ctx, uint32_t* flagsOut);
    Result GetRefsInfo(CmsTrCtx1* ctx, RefsVolumeInfo1* out);
    Result SetRefsInfo(CmsTrCtx1* ctx, const RefsVolumeInfo1* info, bool treeUpdate);
    Result RefsSetClearVolumeFlag(CmsTrCtx1* ctx, uint32_t bits, bool set, bool treeUpdate);
    // Opens (open) or creates the durable table of an object id.
    Result CreateDurableTableObject(CmsBPlusTable1** out, CmsTrCtx1* ctx, uint64_t objectId,
                                    uint32_t schemaId, bool open, bool removeOnFailure);
    Result CreateDurableChildTable(CmsBPlusTable1** out, CmsTrCtx1* ctx, CmsTable1* parent,
                                   const CmsKey* key, bool open, bool unbound);
    // rootReference is an LcnWithChecksum1 or null (then rootLcn and
    // rootPages make a new root). Null without memory.
    CmsBPlusTable1* ProduceBTableObject(const SmsPropertyDef1* property, uint64_t objectId,
                                        const void* rootReference, uint64_t rootLcn,
                                        uint32_t rootPages, uint32_t flag);
    CmsBPlusTable1* ProduceEmbeddedBTable(const SmsPropertyDef1* property, CmsTable1* parent,
                                          const CmsKey* key, CmsTable1* base, bool open,
                                          bool create);
    Result FindEmbeddedDataWithRoot(uint32_t schemaId, const void* area, uint32_t size,
                                    const void** data, uint32_t* length);

    // Checkpoint, flush and shutdown. flags 0x1 writes a record; the other
    // bits go to the tree update.
    Result Checkpoint(CmsTrCtx1* ctx, uint32_t flags, const void* userData,
                      uint32_t userDataLength);
    Result FlushFlags(CmsTrCtx1* ctx, uint32_t flags, const void* userData, uint32_t length);
    Result RefsFlushVolume(CmsTrCtx1* ctx, uint32_t flags);
    // ctx null: the volume's own.
    Result Shutdown(CmsTrCtx1* ctx, uint32_t flags, const void* userData, uint32_t length);
    // A durable table going away leaves the volume's list of them.
    void ForgetDurableTable(CmsBPlusTable1* table);
    // The volume's part of a transaction's commit and abort.
    Result Commit(CmsTrCtx1* ctx, CmsTable1** tableOut);
    Result Abort(CmsTrCtx1* ctx);
    Result AddTableToCheckpoint(CmsTable1* table);
    Result RemoveTableFromCheckpoint(CmsTable1* table);
    Result EmptyRecentlyDeallocated(CmsTrCtx1* ctx, SmsCheckpointContext1* context);
    Result SetupGlobalReservations(uint64_t wantedSpare, uint64_t wantedFirst, bool force);
    Result ReserveForFailableOperation(CmsTrCtx1* ctx, uint64_t& amount, bool exact,
                                       ResrvUndo1* record);
    void ProcessReservationUndo(ResrvUndo1* record);
    // Counts in 16 KiB pages; bytesPerCluster 0x10000.
    Result QueryClusterCounts(CmsTrCtx1* ctx, uint64_t* total, uint64_t* free,
                              uint32_t* bytesPerCluster);
    // Free pages of the large and medium allocators.
    uint64_t FreeCount() const;

    // What the engine's other parts read and change of the volume.
    uint64_t GetPageCount() const { return m_pageCount; }
    uint64_t GetVolumeBytes() const { return m_volumeBytes; }
    uint32_t GetBytesPerSector() const { return m_bytesPerSector; }
    uint8_t GetChecksumKind() const { return m_checksumKind; }
    uint64_t GetCheckpointSequence() const { return m_checkpointSequence; }
    uint64_t GetSerialNumber() const { return m_serialNumber; }
    uint64_t GetVolumeFlags() const { return m_volumeFlags; }
    void SetVolumeFlags(uint64_t bits) { m_volumeFlags |= bits; }
    void ClearVolumeFlags(uint64_t bits) { m_volumeFlags &= ~bits; }
    bool WritesSuppressed() const { return (m_volumeFlags & kRefs1WritesSuppressed) != 0; }
    bool DeviceReadOnly() const { return (m_deviceState & kRefs1DeviceReadOnly) != 0; }
    bool IsStarted() const { return m_started != 0; }
    // Keeps the image of a page just written, so that reading it back is
    // checked against its reference without a device read.
    void KeepWrittenPages(uint64_t lcn, uint32_t pages, const uint8_t* image);
    uint8_t* PageScratch() const { return m_pageScratch; }
    SmsCheckpointContext1* GetCheckpointContext(uint32_t index) {
        return index < 2 ? &m_checkpoints[index] : nullptr;
    }
    uint32_t GetCurrentCheckpoint() const { return m_currentCheckpoint; }
    CmsAllocator* GetLargeAllocator() const { return m_largeAllocator; }
    CmsAllocator* GetMediumAllocator() const { return m_mediumAllocator; }
    CmsAllocator* GetSmallAllocator() const { return m_smallAllocator; }
    CmsObjectTable1* GetObjectTable() const { return m_objectTable; }
    CmsSchemaTable1* GetSchemaTable() const { return m_schemaTable; }
    CmsReservedPools1* GetReservedPools() const { return m_reservedPools; }
    CmsTrCtx1* GetVolumeContext() const { return m_trctx; }
    CmsBPlusTable1* GetVolumeInfoTable() const { return m_volumeInfoTable; }
    // The label from the volume information table, null when there is none.
    const uint16_t* GetLabel(uint32_t* units) const {
        if (units != nullptr) {
            *units = m_labelLength;
        }
        return m_label;
    }
    uint8_t GetMajorVersion() const { return m_majorVersion; }
    uint8_t GetMinorVersion() const { return m_minorVersion; }
    Refs1Reserve& FirstReserve() { return m_firstReserve; }
    Refs1Reserve& SpareCapacity() { return m_spareCapacity; }
    uint64_t& ReservedCount() { return m_reservedCount; }
    uint64_t& SecondReservedCount() { return m_secondReservedCount; }
    // While above 0, every reservation may draw on the spare-capacity
    // reserve as a context with that flag would (the flag itself does not
    // outlive a step: releasing the volume context clears it).
    uint32_t& SpareReserveUsers() { return m_spareReserveUsers; }
    // Device writes since the volume was made and failures of them; the
    // write path counts (a test's view of what reached the device).
    uint64_t CheckpointRecordsWritten() const { return m_recordsWritten; }
    // Superblock copies the last ReadSuperBlock rewrote.
    uint32_t SuperBlockRewrites() const { return m_superBlockRewrites; }

    // ==== end of mount, volume information, checkpoint and shutdown ====

    // ==== page access ====

    // Command 0 reads, 1 writes (a null buffer writes zeros), 2 writes
    // nothing; any other is kErrInvalid. Writes succeed untouched while
    // writes are suppressed.
    Result ReadWriteBytes(uint64_t& offset, uint32_t length, void* buffer, uint32_t command);
    bool MarkLcn(uint8_t* bitmap, uint64_t lcn, uint64_t count) const;
    Result DiscardClusters(uint64_t lcn, uint64_t count);
    void FormatPageHeader(SmsPageHeader1* header, uint64_t lcn,
                          const SmsBigIdentifier1* identifier);
    // The self-checksum block of a record at blockOffset (u64 LCN, then the
    // blob), over the whole record with the block zeroed.
    Result ComputeOrVerifySelfChecksumBlock(CmsTrCtx1* ctx, uint8_t* data, uint32_t dataLength,
                                            uint64_t lcn, uint32_t blockOffset,
                                            uint32_t blockLength, bool verify);
    // The per-page CRC-64 reference (16 bytes + 8 per page) of whole pages.
    bool ComputeOrVerifySelfChecksumBlock(CmsTrCtx1* ctx, const uint8_t* data, uint32_t dataLength,
                                          uint64_t lcn, uint8_t* reference, bool verify);
    using ValidateBlockFn = bool (*)(CmsTrCtx1* ctx, CFileSystemRefs1* volume, uint8_t* buffer,
                                     uint32_t bytes, uint64_t lcn, void* argument);
    Result ReadAndRepairSelfChecksumBlock(CmsTrCtx1* ctx, uint64_t lcn, uint32_t pages,
                                          uint8_t* buffer, ValidateBlockFn validate, void* argument,
                                          bool* valid);
    // LCN 0 allocates a new page. Outputs may be null. The caller holds one
    // pin on the page out (the newer copy after a copy on write) and one on
    // the old page when it asked for it and it is another page.
    Result PinCommon(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t& lcn, uint32_t pages,
                     uint32_t flags, const SmsChecksumBlob* blob, SmsPageHeader1** header,
                     SmsPageHeader1** oldHeader, SmsPage1** page, SmsPage1** oldPage);
    Result PinSinglePageWorker(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t lcn, uint32_t pages,
                               uint32_t flags, uint32_t& pinCount, const SmsChecksumBlob* blob,
                               SmsPageHeader1** header, SmsPage1** page, bool* newlyPrepared);
    Result ReadPage(CmsTrCtx1* ctx, CmsBPlusTable1* table, SmsPage1* page,
                    const SmsChecksumBlob* blob);
    Result AllocateLcnForPage(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t* lcn, uint32_t pages,
                              SmsPage1* page);
    SmsPage1* InsertNewPageTableEntry(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t lcn,
                                      uint32_t pages);
    SmsPage1* LookupPageTableEntry(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t lcn);
    // Sets the bits of the 2^shift-LCN units of the region that either
    // checkpoint context's recently-deallocated map touches.
    void MaskOutRecentlyDeallocated(CmsTrCtx1* ctx, const RANGE& region, uint32_t shift,
                                    uint8_t* bitmap);
    static void MarkPageChange(SmsPage1* page, SmsPage1* other, uint32_t flags);
    void AbandonNewlyAllocatedPage(CmsTrCtx1* ctx, SmsPage1* page);
    void AbandonDirtyPage(CmsTrCtx1* ctx, SmsPage1* page);

    // The metadata bitmap that reads mark (one bit per page), null when none.
    void SetVolumeMetaBitmap(uint8_t* bitmap) { m_pMetaBitmap = bitmap; }
    uint64_t GetReadsOutsideVolume() const { return m_readsOutsideVolume; }

    // ==== end of page access ====

    // ==== open objects, volume queries and the mount's object steps ====

    // The mount: the engine, then the root, the metadata directory, the
    // security table and the system files.
    Result Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                uint64_t* status) override;
    Result ReInit(uint64_t flags, uint64_t* status) override;
    Result GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* bytesPerCluster,
                         void* serial, uint32_t serialSize, uint32_t* serialLength,
                         uint8_t labelKind, void* label, uint32_t labelSize, VolumeState* state,
                         uint32_t* bytesPerSector) override;
    Result SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                         const void* label, VolumeState state) override;
    const char* GetFsName() const override { return "Refs1"; }

    // The open-record tree, ordered by id (High, then Low). The record of an
    // id with one more reference: the one in the tree, else a new one put
    // there; null without memory.
    CFileReFsRecord1* CreateFileReFsRecord(const SmsBigIdentifier1& id);
    // The record in the tree for an id, no reference taken; null when none.
    CFileReFsRecord1* FindFileReFsRecord(const SmsBigIdentifier1& id) const;
    // The record already in the tree under `id`; else, with a node, links
    // the node there and answers its record; else null.
    static CFileReFsRecord1* InsertReFsRecord(api::rb_node** root, const SmsBigIdentifier1& id,
                                              api::rb_node* node);
    // A record whose last reference went leaves the tree; its memory is the
    // caller's to free. Nothing happens for a record not in the tree.
    void RemoveFileReFsRecord(CFileReFsRecord1* record);
    // Visits every record (first to last, or last to first) while the
    // visitor answers true; the visitor may not change the tree.
    using RecordVisitor = bool (*)(CFileReFsRecord1* record, void* argument);
    void VisitRecords(RecordVisitor visitor, void* argument, bool backwards = false) const;
    uint32_t OpenRecordCount() const;
    // Traces every record of the tree at level 8; writes nothing.
    void TraceRecords(const char* text) const;

    // Opens the file or directory of a packed id.
    Result OpenByID(uint64_t id, CFSObject** out, bool followLink) override;
    // kRefs1OpenOnlyOpen: answers only an object that is already open.
    Result OpenByIdFlags(uint64_t id, CFSObject** out, uint32_t flags);
    // Moves a deleted file that is still open from (dir, name) into
    // "$Orphan" under its packed id in upper-case hexadecimal.
    Result AddToOrpah(CDirRefs1* dir, const uint16_t* name, uint32_t nameLength,
                      CFileReFsRecord1* record);
    // The orphan directory's name for a packed id ("2510" for 0x2510, "" for
    // 0); units written (at most 16) into `name`.
    static uint32_t OrphanName(uint64_t packed, uint16_t name[16]);

    // The metadata survey: one bit per 16 KiB page read by a mount and a walk
    // of the whole tree, with writes suppressed. The caller frees *bitmap
    // through the memory manager.
    // A fresh volume object over the device it is given.
    Result GetVolumeMetaBitmap(api::IDeviceRWBlock* device, api::IMessage* sink, uint8_t** bitmap,
                               uint64_t* bits, uint32_t* shift, uint64_t* outside);

    // An engine status as the framework is answered: library codes as
    // they are, a full volume kErrFormatLimit, another volume's data
    // kErrNotRecognised, any other engine failure kErrInconsistent.
    static Result BoundaryStatus(Result status);

    // Damage met on the way (a bad name or link from disk, a cycle, ...):
    // logged with the id and counted; the check reads the count.
    void NoteDamage(const char* what, uint64_t id);
    uint64_t DamageCount() const { return m_damageCount; }

    // The objects the mount opens.
    CDirRefs1* GetRootDirectory() const;
    CDirRefs1* GetMetadataDirectory() const { return m_metadataDirectory; }
    CDirRefs1* GetOrphanDirectory() const { return m_orphanDirectory; }
    CmsBPlusTable1* GetSecurityTable() const { return m_securityTable; }
    // The volume's up-case table (65536 units), null until the mount loads it.
    const uint16_t* GetUpcase() const { return m_upcase; }
    // The verify block's place in clusters.
    uint64_t GetVerifyBlockStart() const { return m_verifyBlockStart; }
    uint32_t GetVerifyBlockLength() const { return m_verifyBlockLength; }
    // True when the mount may change the volume: a writable device and
    // writes not suppressed.
    bool MayWrite() const { return !DeviceReadOnly() && !WritesSuppressed(); }

    // The mount's object steps.
    Result InitDasdFile(CmsTrCtx1* ctx, bool create);
    Result InitVerifyBlock(CmsTrCtx1* ctx);

    // ==== end of open objects, volume queries and the mount's object steps ====

    // ==== security descriptor cache ====

    // Opens the security table; a missing one is created unless the device
    // is read-only (then the volume goes on without one). Commits.
    Result SecurityInitialize(CmsTrCtx1* ctx);
    // Opens (or creates) the descriptor stream file in the metadata
    // directory and gives the root and metadata directories their entries
    // (the default descriptor when creating).
    Result OpenSecurityFile(CmsTrCtx1* ctx, bool create);
    // Gives a record a new descriptor: its entry, pair and standard
    // information change; pairOut (may be null) receives the new pair.
    Result RefsModifySecurity(CmsTrCtx1* ctx, CFileReFsRecord1* record, const void* descriptor,
                              uint32_t length, struct RefsSecurity* pairOut);
    // Makes sure the record holds its shared entry. A stored pair whose
    // row cannot be read fails (kErrInconsistent for a missing or damaged
    // row): no other descriptor is put in its place.
    Result RefsLoadSecurityDescriptor(CmsTrCtx1* ctx, CFileReFsRecord1* record);
    // A shared entry for the bytes becomes the record's (its pair is left
    // alone); the table is not touched.
    Result RefsSetFcbSecurityFromDescriptor(CFileReFsRecord1* record, const void* descriptor,
                                            uint32_t length);
    // A referenced entry for a stored pair. No table: 0 with a null entry.
    // A row that is missing or damaged fails with kErrInconsistent.
    Result RefsCacheSharedSecurityBySecurityId(CmsTrCtx1* ctx, const struct RefsSecurity& pair,
                                               RefsSecurityShared** out);
    // A referenced entry for the bytes, stored under a pair when the table
    // can take one (on a read-only volume the entry keeps index 0). Null
    // only when memory runs out. The flag is not used.
    RefsSecurityShared* RefsCacheSharedSecurityByDescriptor(CmsTrCtx1* ctx, const void* descriptor,
                                                            uint32_t length, bool flag);
    // Reads the row of a pair. On success *value points at the row's value
    // (at least 12 bytes, its head consistent with the pair) inside
    // *rowBuffer, which the caller gives back with FreeSecurityRowBuffer.
    // kNtNotFoundList when the pair is not stored, kNtFileCorrupt when the
    // row is malformed.
    Result RefsSecurityGetDescriptorById(CmsTrCtx1* ctx, const struct RefsSecurity& pair,
                                         const uint8_t** value, CmsRowWithBuffer** rowBuffer);
    void FreeSecurityRowBuffer(CmsRowWithBuffer* rowBuffer);
    // Searches the rows of the entry's hash for its bytes; a match gives
    // the entry that row's pair. kNtNotFoundList when none matches; count
    // (may be null) receives 1 + the rows of that hash visited.
    Result RefsSecurityFindMatchingDescriptor(CmsTrCtx1* ctx, RefsSecurityShared* entry,
                                              uint32_t* count);
    // Finds the entry's pair, or stores the entry under the next index of
    // its hash. kNtNotFoundList on a read-only device.
    Result GetSecurityIdFromSecurityDescriptorUnsafe(CmsTrCtx1* ctx, RefsSecurityShared* entry);

    // Cache primitives. The hit entry of the bytes or a new unreferenced
    // one outside the cache (null without memory).
    RefsSecurityShared* GetSharedSecurityFromDescriptorUnsafe(const void* descriptor,
                                                              uint32_t length);
    // The cached entry holding exactly these bytes under the hash, or null;
    // no reference taken.
    RefsSecurityShared* FindCachedSharedSecurityByHashUnsafe(const void* descriptor,
                                                             uint32_t length, uint32_t hash);
    // The entry's slot takes a reference on it and lets go of the one it
    // held (nothing when it already holds this entry).
    void AddCachedSharedSecurityUnsafe(RefsSecurityShared* entry);
    // Drops one reference (the last frees the entry) and clears the pointer.
    void RemoveReferenceSharedSecurityUnsafe(RefsSecurityShared*& entry);
    // The teardown's step: frees every slot's entry whatever its count.
    void FreeSecurityCache();

    // The entry a slot holds (a test's and the check's view).
    static constexpr uint32_t kSecuritySlots = 128;
    const RefsSecurityShared* SecurityCacheSlot(uint32_t slot) const {
        return slot < kSecuritySlots ? m_securityCache[slot] : nullptr;
    }

    // ==== end of security descriptor cache ====

    // ==== control codes ====

    // Codes 1, 10, 12, 13, 14, 21, 38, 44 and 51; any other is
    // kErrNotSupported. Every code's lengths are checked before its handler
    // runs, and an object named in the input is used only when it is one of
    // this volume's open objects.
    Result IoControl(uint64_t code, const void* in, size_t inLength, void* out, size_t outLength,
                     size_t* returned) override;
    // The record of one of this volume's framework objects (the caller makes
    // sure of that) and its directory: a file's parent, a directory's parent
    // or the root for the root itself. Null for any other object.
    CFileReFsRecord1* CastFsObject(CFSObject* object, CDirRefs1** dir) const;
    // After the metadata survey, with the volume still mounted: reads every
    // row of every directory table and system table and of their allocator
    // tables, so that the bitmap also holds the pages neither the mount nor
    // the directory walk reads (an allocator table's leaves among them).
    // Iterative, with a depth limit and a set of visited directories.
    Result SweepSurveyTables(uint8_t* bitmap);

    // ==== end of control codes ====

protected:
    // ==== fields: mount, volume information, checkpoint and shutdown ====

    CFileSystemRefs1(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                     api::IBaseLog* log);
    ~CFileSystemRefs1() override;

    // The registered schema a definition belongs to, null when none.
    const SmsSchemaAndProperty1* SchemaOf(const SmsPropertyDef1* property) const;
    // The transaction context and the reserved pools of a new volume.
    Result MakeServices();
    // Lays out an empty record in a context, making its buffer and map.
    Result PrepareCheckpointContext(SmsCheckpointContext1* context);
    // Takes the device's read-only state into the volume's flags.
    void NoteDeviceState(api::IDeviceRWBlock* device);
    // A fresh page scratch buffer for a volume whose geometry is known.
    Result PrepareVolumeBuffers();
    bool SuperBlockValid(CmsTrCtx1* ctx, uint8_t* page, uint64_t lcn);
    // An extra root's head and checksum bytes, and its slot in the copy.
    static uint64_t ExtraRootBytes(const uint8_t* root);
    static uint64_t ExtraRootSlot(const uint8_t* root);
    // Verifies a record's self-checksum block in place (offset, length from
    // the record); the block is restored afterwards.
    Result VerifySelfChecksum(CmsTrCtx1* ctx, uint8_t* data, uint32_t dataLength, uint64_t lcn,
                              uint32_t blockOffset, uint32_t blockLength);
    bool CheckpointRecordValid(const uint8_t* record, uint32_t bytes) const;
    Result GiveBackDeallocated(SmsCheckpointContext1* context);
    Result ReleaseEngine(CmsTrCtx1* ctx);
    // Durable tables handed out, kept (without a reference) so that the
    // volume going down can write and let go of their queued tree updates,
    // whose references would otherwise keep them alive.
    Result TrackDurableTable(CmsBPlusTable1* table);
    Result UpdateDurableTables(CmsTrCtx1* ctx);
    void ReleaseDurableTables();
    Result StartEngine(CmsTrCtx1* ctx, const uint8_t* guid, uint64_t reserve1, uint64_t reserve2);
    Result InitializeVolumeAllocatorSteps(CmsTrCtx1* ctx, bool openExisting);
    uint32_t CheckpointTables(CmsBPlusTable1** tables, uint32_t capacity) const;
    const uint8_t* CurrentRoot(uint32_t root) const;
    void AdjustObjectTableReservation(SmsCheckpointContext1& next);
    void AdjustAfterSwitch(SmsCheckpointContext1& next);
    // The transaction steps the volume takes in its own name.
    Result CommitContext(CmsTrCtx1* ctx);
    void AbortContext(CmsTrCtx1* ctx);
    static void SetContextFlags(CmsTrCtx1* ctx, uint32_t bits);
    static void ClearContextFlags(CmsTrCtx1* ctx, uint32_t bits);
    void FreeCheckpointContexts();

    uint64_t m_volumeFlags = 0;
    uint32_t m_deviceState = 0;
    uint32_t m_bytesPerSector = 0;
    uint32_t m_bytesPerSectorShift = 0;
    uint64_t m_volumeBytes = 0;
    uint64_t m_deviceBytes = 0;
    uint64_t m_pageCount = 0;
    uint64_t m_serialNumber = 0;
    uint8_t* m_pageScratch = nullptr;
    uint8_t m_majorVersion = 0;
    uint8_t m_minorVersion = 0;
    uint8_t m_checksumKind = 2;
    uint8_t m_needsStart = 1;
    uint8_t m_started = 0;

    SmsCheckpointContext1 m_checkpoints[2] = {};
    uint32_t m_currentCheckpoint = 0;
    uint64_t m_checkpointSequence = 0;
    uint8_t* m_userData = nullptr;
    uint32_t m_userDataLength = 0;
    uint8_t* m_extraRoots = nullptr;
    uint32_t m_extraRootCount = 0;
    uint32_t m_extraRootsBytes = 0;

    CmsAllocator* m_largeAllocator = nullptr;
    CmsAllocator* m_mediumAllocator = nullptr;
    CmsAllocator* m_smallAllocator = nullptr;
    CmsObjectTable1* m_objectTable = nullptr;
    CmsSchemaTable1* m_schemaTable = nullptr;
    CmsReservedPools1* m_reservedPools = nullptr;
    CmsTrCtx1* m_trctx = nullptr;
    CmsTransactionCore1* m_trcore = nullptr;

    CmsBPlusTable1* m_volumeInfoTable = nullptr;
    CmsBPlusTable1* m_securityTable = nullptr;
    CmsTable1* m_checkpointTables[4] = {};
    uint16_t* m_label = nullptr;
    uint32_t m_labelLength = 0;  // units
    uint16_t* m_upcase = nullptr;
    uint64_t m_verifyBlockStart = 0;
    uint32_t m_verifyBlockLength = 0;

    Refs1Reserve m_firstReserve = {};
    Refs1Reserve m_spareCapacity = {};
    uint64_t m_reservedCount = 0;
    uint64_t m_secondReservedCount = 0;
    uint32_t m_spareReserveUsers = 0;
    uint32_t m_openObjectLimit = 0;
    uint64_t m_recordsWritten = 0;
    uint32_t m_superBlockRewrites = 0;
    CmsBPlusTable1** m_durableTables = nullptr;
    uint32_t m_durableCount = 0;
    uint32_t m_durableCapacity = 0;

    // ==== end of fields: mount, volume information, checkpoint and shutdown ====

    // ==== fields: page access ====

    uint8_t* m_pMetaBitmap = nullptr;
    uint64_t m_readsOutsideVolume = 0;
    // Pages read and verified, kept so that a table opened again or a page
    // pinned again under the same reference is not read from the device.
    CmsVerifiedPages1 m_verifiedPages;

    // ==== end of fields: page access ====

    // ==== fields: open objects, volume queries and the mount's object steps ====

    // The mount sequence from the boot sector on.
    Result MountSteps(CmsTrCtx1* ctx);
    // The mount's steps after the engine and the volume information.
    Result MountObjects(CmsTrCtx1* ctx, uint32_t infoFlags);
    Result LoadUpcase(CmsTrCtx1* ctx, uint32_t infoFlags);
    Result MarkMounted(CmsTrCtx1* ctx, uint32_t infoFlags);
    // Opens (from disk, or new when create) the directory of a system id
    // under a parent (null for the root).
    Result OpenSystemDirectory(CmsTrCtx1* ctx, uint64_t high, const uint16_t* name,
                               uint32_t nameLength, CDirRefs1* parent, bool create,
                               CDirRefs1** out);
    // The orphan directory, made on first need.
    Result PrepareOrphanDirectory();
    // Teardown of the objects, records, caches and the up-case table.
    void ReleaseObjects();
    // Records nobody let go of, removed from the tree and freed.
    void ReleaseRecords();

    api::rb_node* m_recordTree = nullptr;
    CDirRefs1* m_metadataDirectory = nullptr;
    CDirRefs1* m_orphanDirectory = nullptr;
    CmsStream1* m_verifyBlock = nullptr;
    uint64_t m_damageCount = 0;
    // Set when the caller asked for writes suppressed before the mount (a
    // read-only device sets them too, and a later writable mount clears only
    // those).
    bool m_suppressedByCaller = false;
    // The device a metadata survey was given (the framework keeps a pointer
    // to the array).
    api::IDeviceRWBlock* m_surveyDevices[1] = {};

    // ==== end of fields: open objects, volume queries and the mount's object steps ====

    // ==== fields: security descriptor cache ====

    // One reference held per occupied slot, indexed by hash & 0x7F.
    RefsSecurityShared* m_securityCache[kSecuritySlots] = {};

    // ==== end of fields: security descriptor cache ====

    // ==== fields: control codes ====

    // The handlers; they read the request the dispatcher keeps below.
    Result OnGetFsType();
    Result OnGetVolumeBitmap();
    Result OnGetBytesPerVolume();
    Result OnGetVolumeLcn2Lbo();
    Result OnGetVolumeLbo2Lcn();
    Result OnGetVolumeInfo();
    Result OnFsSieve();
    Result OnTrimRange();
    Result OnGetRetrievalPointers();
    // Sets the bits of the used clusters of a range (volume clusters) in a
    // zeroed bitmap.
    Result AllocatedClusters(CmsTrCtx1* ctx, uint8_t* bitmap, const RANGE& range);

    // ==== end of fields: control codes ====
};

// Lets the volume's reservations draw on the spare-capacity reserve for
// the length of a scope: deleting on a full volume and writing the trees
// must not fail for want of room, and what they free refills the reserve.
class Refs1SpareReserveScope {
public:
    explicit Refs1SpareReserveScope(CFileSystemRefs1* volume) : m_volume(volume) {
        ++m_volume->SpareReserveUsers();
    }
    ~Refs1SpareReserveScope() { --m_volume->SpareReserveUsers(); }
    Refs1SpareReserveScope(const Refs1SpareReserveScope&) = delete;
    Refs1SpareReserveScope& operator=(const Refs1SpareReserveScope&) = delete;

private:
    CFileSystemRefs1* m_volume;
};

}  // namespace VOZD
