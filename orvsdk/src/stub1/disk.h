// A disk of the model: its geometry, identity and list of primary entries
// (primary partitions, free blocks and at most one extended partition).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "act_records.h"
#include "base_obj.h"
#include "break_guard.h"
#include "core/api/result_codes.h"
#include "macxio/model_layers.h"
#include "oper_statistic.h"

namespace api {
class IDeviceRWBlock;
class IMessage;
}  // namespace api
namespace fdisk {
class IFDiskItem;
class IFDiskManager;
struct RETAIN_DISK;
}  // namespace fdisk

class CComputer;
class CDisk;
class CExtendedPartition;
class CPartition;
struct tag_Partition;
struct _RWStat;
struct _MOVE_PARTITION_INFO;
struct _ADJUST_OS_INFO;
struct _DEDUP_BASE_INFO;
struct RWBLOCK_PERFORMANCE_INFO;

// Partitioning styles of DiskType.
inline constexpr uint32_t kDiskMbr = 0;
inline constexpr uint32_t kDiskGpt = 1;
inline constexpr uint32_t kDiskApt = 128;

// Disk flag bits.
inline constexpr uint32_t kDiskFlagRemovable = 1u << 0;
inline constexpr uint32_t kDiskFlagOffline = 1u << 2;
inline constexpr uint32_t kDiskFlagReadOnly = 1u << 7;
inline constexpr uint32_t kDiskFlagVirtual = 1u << 8;
// A disk image that stands for a physical disk.
inline constexpr uint32_t kDiskFlagVirtualPhysical = 1u << 9;
// The device parameter bits the disk copies (3 to 5 and 12 to 19).
inline constexpr uint32_t kDiskFlagsFromDevice = 0x38u | 0xFF000u;

// The records name devices as the system does (the BSD name "disk0s2");
// the block-device layer opens them by path.
inline const char* BsdNameOf(const char* path) {
    return std::strncmp(path, "/dev/", 5) == 0 ? path + 5 : path;
}

// The claim on a whole disk held while its tables are rewritten, so that the
// system neither mounts nor probes its volumes meanwhile; released by the
// handle's destruction.
class DiskClaimHandle {
public:
    virtual ~DiskClaimHandle() = default;
    // Never null. In virtual mode, on a disk image and while committing is
    // disabled no claim is needed; a refused claim gives a handle whose
    // Refused() is true, and the writer must not write then.
    static DiskClaimHandle* claimDisk(CDisk* disk, bool unmount);
    virtual bool Refused() const { return false; }
};

class DiskClaimHandleMacOS : public DiskClaimHandle {
public:
    DiskClaimHandleMacOS(IDiskLayer* layer, CDisk* disk, int unmount)
        : m_layer(layer), m_disk(disk), m_unmount(unmount) {}
    ~DiskClaimHandleMacOS() override;

private:
    IDiskLayer* m_layer;
    CDisk* m_disk;
    int m_unmount;
};

class DiskClaimHandleNil : public DiskClaimHandle {
public:
    explicit DiskClaimHandleNil(bool refused = false) : m_refused(refused) {}
    bool Refused() const override { return m_refused; }

private:
    bool m_refused;
};

struct DiskGeometry {
    uint64_t cylinders = 0;
    uint32_t heads = 0;
    uint32_t sectorsPerTrack = 0;
    uint32_t bytesPerSector = 0;
    uint64_t totalSectors = 0;
};

class CDisk : public CContainer {
public:
    CDisk();
    ~CDisk() override;

    static constexpr uint32_t kNotValid = kBioErrUnsuitable;
    static bool Valid(const CBaseObj* obj) {
        return CBaseObj::Valid(obj) && obj->GetKind() == kObjDisk;
    }
    uint32_t GetNotValidError() override { return kNotValid; }
    uint32_t GetID(ObjID_tag* id) override;

    // --- creation and copies ---
    // From a disk item of the partitioning library; the entries are added
    // by the model builder.
    virtual uint32_t Create(CComputer* computer, fdisk::IFDiskItem* item,
                            fdisk::IFDiskManager* manager);
    // This disk becomes a copy of `source` for a new step.
    virtual uint32_t CreateCopy(CComputer* computer, CDisk* source);
    virtual uint32_t CopyParams(CDisk* source);
    virtual uint32_t CopyLayout(CDisk* source);
    // Parameters and identification from the disk's block device.
    uint32_t InitDiskParams();
    void DestroyPartitionsList();

    // Copies the disk's information image into the record.
    virtual uint32_t GetInfo(_DISK_INFO* info);
    virtual bool IsDynamic() { return m_dynamic != 0; }
    virtual bool IsMBRAbsent() { return m_mbrAbsent != 0; }
    virtual uint32_t GetSectorSize() { return m_physical.bytesPerSector; }
    // 0 when the device reports none.
    virtual uint32_t GetPhysicalSectorSize() { return m_physicalSectorSize; }
    // Total sectors of the information image.
    virtual uint64_t GetSize();
    virtual uint64_t GetEnd() { return GetSize() - 1; }
    // GetSize() down to whole cylinders of the physical (true) or logical
    // geometry; unchanged when that geometry has no heads or sectors.
    virtual uint64_t GetCHSSize(bool physical);
    virtual uint64_t GetEFISize();
    // The smallest disk that holds the primary list as it is, each entry at
    // its own minimum; stored in the information image.
    virtual uint64_t GetMinSize();
    virtual uint64_t GetFirstUsableSector() { return m_firstUsable; }
    virtual uint64_t GetLastUsableSector() { return m_lastUsable; }
    virtual uint64_t GetUsableSize() { return m_lastUsable + 1; }
    // The end a move in progress must keep exactly (0: none).
    uint64_t GetExactEnd() const { return m_exactEnd; }
    virtual uint32_t GetDiskNumber() { return m_diskNumber; }
    virtual uint32_t GetDiskBIOSNumber() { return m_diskNumber + 128; }
    virtual uint32_t GetFDiskNumber() { return m_fdiskNumber; }
    virtual CComputer* GetComputer();
    // The layers of its computer; none without one.
    IModelLayers& Layers();
    virtual CExtendedPartition* GetExtended();
    virtual CPartition* GetOver2TbRemainderPartition() { return m_pOver2TbRemainder; }
    virtual api::IDeviceRWBlock* GetDiskRWBlock() { return m_pDiskRWBlock; }
    virtual bool IsBoundariesCorrectionEnabled() { return m_boundaryCorrection != 0; }
    virtual void SetBoundariesCorrectionEnabled(int on) { m_boundaryCorrection = on ? 1 : 0; }
    // Whether the table entries come from MBR slots: an MBR disk with a
    // table, or a GPT disk with a retained MBR.
    virtual bool AreMbrSlotsUsed();
    // A non-zero multiple of 512.
    virtual bool IsSectorSizeSupported();

    // --- primary slots: which partition each MBR entry describes ---
    virtual uint32_t GetPrimarySlots(_PRIMARY_SLOTS* record);
    // The table's partitions put in the slots the record's handles name,
    // and the table written. The record must name each partition now in a
    // slot exactly once (a partition left out would vanish from the
    // table): 0x10005 otherwise, and nothing changes.
    virtual uint32_t SetPrimarySlots(const _PRIMARY_SLOTS* record);
    // Registers the partition in its own slot or the lowest empty one; a
    // partition that cannot be registered gets slot number 7 and 0.
    virtual uint32_t AddPartitionSlot(CPartition* part);
    virtual uint32_t DeletePrimarySlotByPart(CPartition* part);
    virtual uint32_t DeletePrimarySlotByNum(uint8_t slot);
    // 0 to 3, or 7 when no slot before the first empty one holds it.
    virtual uint8_t GetPartitionSlot(CPartition* part);
    // The number boot.ini gives the partition: primaries in slot order,
    // then logical partitions in chain order, from 1.
    virtual uint32_t GetBootIniPartitionNumber(CPartition* part);
    CPartition* GetSlot(unsigned index) const {
        return index < 4 ? m_primarySlots[index] : nullptr;
    }
    uint8_t GetUsedPrimarySlots() const { return m_usedPrimarySlots; }

    // Reads `count` sectors from `first` (0 and 0: the whole disk) and
    // reports the unreadable ranges to the operation's progress; bad
    // sectors by themselves are no failure.
    virtual uint32_t TestSurface(uint64_t first, uint64_t count, int* badFound);
    virtual int IsUefiBootAbleVsrInstall();
    // Whether a move of the partition can be protected by a restart area.
    virtual int IsRestartBufferEnable(CPartition* part);
    // Whether the disk is still in its maker's factory state.
    virtual int IsFsaOem();
    bool IsUefiBoot() const { return DiskType == kDiskGpt && DiskRetained == 0; }

    // --- geometry ---
    // Logical heads and sectors per track; with both set the logical
    // cylinders follow from the total.
    uint32_t SetGeometry(uint32_t heads, uint32_t sectorsPerTrack);
    // Chooses the logical geometry the alignment rules use, by the
    // alignment mode (0 legacy, 1 two heads of 1 MiB tracks, 2 from the
    // existing partitions).
    virtual uint32_t SetupLogicalGeometry();
    static int m_AlignmentMode;
    // Where the boot record of a logical partition goes between low and
    // high: mode 2 just before high, otherwise from low; 0 when no room.
    virtual uint64_t SetEPRPosition(uint64_t low, uint64_t high, uint32_t mode);
    void SetNoTreatToEPRAlignment(int on) { m_noTreatToEPRAlignment = on; }
    // Moves the partition so that its start plus offset lies on a cylinder
    // of the given geometry.
    virtual uint32_t AlignPartitionToGeometry(CPartition* part, uint32_t heads,
                                              uint32_t sectorsPerTrack, int offset, int ignored,
                                              int hotPatch);
    // One table entry of the partitioning library into the primary list.
    virtual uint32_t AddPartition(fdisk::IFDiskItem* item, CPartition** out);
    // Some entry is erroneous: table writes are refused until the layout is
    // repaired (the entry deleted).
    bool HasLayoutError();
    const DiskGeometry& GetPhysicalGeometry() const { return m_physical; }
    const DiskGeometry& GetLogicalGeometry() const { return m_logical; }
    uint64_t GetLogicalCylinderSize() const {
        return uint64_t(m_logical.heads) * m_logical.sectorsPerTrack;
    }
    uint64_t GetPhysicalCylinderSize() const {
        return uint64_t(m_physical.heads) * m_physical.sectorsPerTrack;
    }
    bool IsCHSValid();
    // Cylinders by the logical geometry, head and sector by the physical
    // one; 0 where a geometry value is 0.
    uint64_t GetAbsoluteSector(uint64_t cylinder, uint32_t head, uint32_t sector) const;
    uint64_t GetCylinder(uint64_t lba) const;
    uint64_t GetCylinderStart(uint64_t lba) const;
    uint64_t GetNextCylinderStart(uint64_t lba) const;
    uint64_t GetCylinderEnd(uint64_t lba) const;
    uint64_t GetPrevCylinderEnd(uint64_t lba) const;
    uint64_t GetPhysicalCylinder(uint64_t lba) const;
    uint8_t GetSide(uint64_t lba) const;
    uint8_t GetSector(uint64_t lba) const;
    int GetCHS(uint64_t lba, uint16_t* cylinder, uint8_t* head, uint8_t* sector) const;
    // The start and end CHS of an entry from its first and last sectors.
    void SetEntryChs(tag_Partition* entry) const;

    // --- identity ---
    // The MBR disk signature of sector 0; 0 when it cannot be read.
    uint32_t GetMbrID();
    // Writes the signature into sector 0 (0: a fresh unique one); the
    // rest of the sector is kept.
    uint32_t SetMbrID(uint32_t value, int commit);
    // Whether this object, or a disk of the same number, is in the
    // null-ended list.
    bool IsDiskInList(const CDisk* const* list) const;
    const uint8_t* GetDiskGptGUID() const { return m_gptGuid; }
    const uint8_t* GetDiskDynGUID() const { return m_dynGuid; }
    const char* GetDiskDynUUID() const { return m_dynUuid; }
    void SetDiskGptGUID(const uint8_t* guid);
    void SetDiskDynGUID(const uint8_t* guid);
    void SetDiskDynUUID(const char* uuid);
    uint32_t GetFlags() const { return m_diskFlags; }
    // The kind of volume-manager disk.
    // A volume that is not one simple extent keeps the disk dynamic.
    void ClearConvertibleToBasic() { m_convertibleToBasic = 0; }
    bool IsConvertibleToBasic() const { return m_convertibleToBasic != 0; }
    bool IsLdm() const { return m_ldm != 0; }
    bool IsLvm() const { return m_lvm != 0; }
    bool IsVmfs() const { return m_vmfs != 0; }
    bool IsCoreStorageVolume() const { return m_coreStorageVolume != 0; }

    // Whether no other disk of the computer carries the signature (this
    // disk's own when value is 0 and zero is not allowed). Disks of other
    // partitioning-library managers may share it.
    bool IsMbrIDUnique(uint32_t value, int zeroAllowed);
    // A random signature that no disk of the computer carries.
    uint32_t GetUniqueMbrID();
    // A GPT disk holding an unformatted Windows storage-pool member.
    bool IsStoragePool();
    // A disk without used partitions, signature or data in its first MiB
    // gets a unique signature, then an empty table with boot code (allowGpt:
    // a GPT disk qualifies too; toGpt: an MBR disk is then made GPT). 1
    // after the conversion, 0 when done or nothing was needed, else the
    // failure. Virtual mode writes nothing.
    uint32_t InitDiskIfEmpty(int allowGpt, int toGpt);
    fdisk::IFDiskManager* GetFDisk() { return m_pFDiskManager; }

    // --- raw sectors ---
    // `count` sectors at `sector` through the disk's block device.
    virtual uint32_t DirectReadWrite(bool read, uint64_t sector, uint32_t count, void* buffer,
                                     bool flag);
    // As DirectReadWrite, but writes are skipped in virtual mode; with a
    // statistics record the transfer is measured into it.
    virtual uint32_t DiskReadWrite(bool read, uint64_t sector, uint32_t count, void* buffer,
                                   _PROGRESS_RW_STATISTIC* stat, bool flag);

    // --- the partition lists ---
    // Rebuilds the free blocks, marks erroneous entries and keeps the space
    // an MBR cannot address.
    virtual uint32_t CorrectPartitionsList();
    // Takes out the free blocks the disk made itself.
    virtual uint32_t DeleteFreeBlocksList();
    // A free block from first to last (not put in a list).
    virtual uint32_t CreateFreeBlock(uint64_t first, uint64_t last, CPartition** out);

    // Walks; flags: 1 flat order (logical entries in place of the extended
    // partition), 2 used entries only.
    CPartition* GetFirstPartition();
    CPartition* GetFirstPartition(int flags);
    CPartition* GetLastPartition();
    CPartition* GetLastPartition(int flags);
    CPartition* GetNextPartition(CPartition* part);
    CPartition* GetNextPartition(CPartition* part, int flags);
    CPartition* GetPrevPartition(CPartition* part);
    CPartition* GetPrevPartition(CPartition* part, int flags);
    CPartition* GetFirstPartitionEx();
    CPartition* GetNextPartitionEx(CPartition* part);
    CPartition* GetPrevPartitionEx(CPartition* part);
    CPartition* GetLastPartitionEx();
    CPartition* GetFirstNotFreePartition();
    CPartition* GetLastNotFreePartition();
    CPartition* GetNextNotFreePartition(CPartition* part);
    CPartition* GetPrevNotFreePartition(CPartition* part);
    CPartition* GetFirstNotFreePartitionEx();
    CPartition* GetNextNotFreePartitionEx(CPartition* part);
    CPartition* GetPrevNotFreePartitionEx(CPartition* part);
    CPartition* GetLastNotFreePartitionEx();

    uint32_t GetNotFreePrimaryPartitionsNumber();
    uint32_t GetNotFreeLogicalPartitionsNumber();
    uint32_t GetNotFreePartitionsNumber();
    uint32_t GetMaxPrimaryPartitionsNumber();
    int IsEmpty();
    int DoesContainUnaligned();
    int FindEmptySlotForNewPartition();
    // The first used primary-list entry of a kind (0 active, 1 running
    // system's volume, 2 Windows system partition, 3 ESXi): 1 and *out.
    int DoesContainPart(int kind, CPartition** out);

    // The aligned end sector: within the usable area and, with boundary
    // correction on an MBR or GPT disk, at a logical cylinder's end.
    virtual uint64_t CorrectPartitionEnd(uint64_t end);
    uint64_t CorrectPrimaryStart(uint64_t a);
    uint64_t CorrectLogicalStart(uint64_t a);
    uint64_t CorrectExtendedStart(uint64_t a);
    uint64_t GetBootLoaderSize();

    virtual CPartition* GetPartByNumber(unsigned int number);
    virtual uint32_t GetPartNumber(CPartition* part);
    virtual CPartition* GetPrimaryPartByNumber(unsigned int number);
    virtual CPartition* GetLogicalPartByNumber(unsigned int number);
    virtual uint32_t GetVolumeNumber(CPartition* part);
    virtual uint32_t GetPrimaryVolumeNumber(CPartition* part);
    virtual uint32_t GetLogicalVolumeNumber(CPartition* part);
    virtual CPartition* GetVolumeByNumber(unsigned int number);
    virtual CPartition* GetPrimaryVolumeByNumber(unsigned int number);
    virtual CPartition* GetLogicalVolumeByNumber(unsigned int number);
    virtual CPartition* GetPartByLabel(const char* label);
    virtual CPartition* GetPartByStart(uint64_t sector);
    virtual CPartition* GetPartByAddress(uint64_t sector);
    virtual CPartition* GetPartByPath(char* path, int rewrite);
    // 'A' to 'Z' in either case; the partition's letter or locked letter.
    virtual CPartition* GetPartByLetter(uint16_t letter);
    // Symbolic links name no partition of a disk here.
    virtual CPartition* GetPartBySymLink(const char*, const char**) { return nullptr; }
    // The hidden backup partition.
    virtual CPartition* GetBhPart();
    // Its boot partition: the first used partition in flat order that is one.
    virtual CPartition* GetBhBootPart(bool strict);
    // 1 when a free block allows a new partition; *resizable (when given)
    // whether resizing an entry could make room.
    int CanCreateNewPart(int* resizable);
    // 1 with the last HFS+ partition of a GPT disk when shrinking it could
    // give up at least 16 GiB.
    int CanCreateNewPartDueToMacHfsResize(CPartition** out);
    enum diskActionFlag {
        dafFileProcessing = 1,
        dafBackupToVd = 2,
        dafIncrementToVd = 3,
        dafRestoreFromVd = 4,
        dafW13 = 5,
        dafW15 = 6,
    };
    virtual uint32_t GetActionFlags(ACT_FLAGS* flags);
    // --- wiping: the wiper owns the passes, the masks and the verification ---
    // A whole disk (its table emptied and written first, then the label
    // saying FAILED, the passes, the label saying SUCCESS) or its free
    // space; a drive secure erase answers what the drive allows.
    virtual uint32_t Wipe(_WIPE_PARAMETERS* request);
    // The model after the caller trimmed the record's extents: an extent at
    // sector 0 took the table with it. Nothing is written here.
    virtual uint32_t WipeTrim(_DISK_EXTENTS_INFO* extents);
    virtual uint32_t GetWipeEstimationTime(_WIPE_PARAMETERS* request, int64_t* seconds);
    // Sector 0 as the wipe label: the report of the wipe (started, and when
    // `after` also ended; SUCCESS or FAILED) shown when the machine starts
    // from the disk. *startTime is stored before and read after.
    uint32_t WriteFPWipeLabel(int after, int success, int methodCode, uint32_t patternCount,
                              const uint8_t* patterns, const uint32_t* passCounts,
                              const char* systemId, const uint8_t* reportId, uint64_t* startTime);
    // The label's first 440 bytes: its boot program and the key line.
    static const uint8_t (&m_binMBRCodeFP)[440];
    // The disk's read and write rates, measured once by reading and writing
    // back a run of a free block or of a lockable partition.
    uint32_t GetDiskRWBlockPerformanceInfo(RWBLOCK_PERFORMANCE_INFO* info);
    // Bit 1: the drive is an NVMe device; bit 3: it supports the
    // cryptographic secure erase.
    uint32_t GetNvmeCaps() const { return m_nvmeCaps; }
    void SetNvmeCaps(uint32_t caps) { m_nvmeCaps = caps; }
    // Moves the partition of the request (named by its handle) to a new
    // start, changes its size, or both; the entry is out of the table while
    // the data is shifted under restart protection.
    virtual uint32_t MovePartition(_MOVE_PARTITION_INFO* request, int openProgress,
                                   int changeRegistry, int ignoreSmallMove, int useHotPat);
    // The size of the free block directly after (before) the partition; 0
    // when a used entry or the end of the list follows (precedes) it.
    uint64_t FreeSizeAfter(CPartition* part);
    uint64_t FreeSizeBefore(CPartition* part);
    // The CoreStorage physical volume's resize through DiskManagement
    // (`newSize` 0: all the free space after it); the following Apple boot
    // partition moves with it.
    virtual uint32_t ResizeCoreStoragePhysicalVolume(CPartition* pv, uint64_t newSize);
    // Moves free space between a partition and its partner: the partition
    // takes `newSize` sectors, clamped to the limits; with `onlyLeft` the
    // partner stays and only the partition is resized.
    virtual uint32_t RedistributePartitions(CPartition* part, uint64_t newSize, uint32_t onlyLeft);
    // The same for a CoreStorage physical volume on the left: its own steps
    // go through DiskManagement, and a growing volume takes all the free
    // space up to the next element whatever size was asked.
    virtual uint32_t RedistributePartitionsCoreStorage(CPartition* pv, uint64_t newSize,
                                                       uint32_t onlyLeft);
    // `size` in whole 4 KiB units within [minSize, maxSize] (the maximum
    // rounded down, the minimum up); 0 when no unit fits.
    static uint64_t ClampRedistributeSize(uint64_t size, uint64_t minSize, uint64_t maxSize,
                                          uint32_t sectorSize);
    virtual int IsActionEnable(int action);
    // Looks for a Boot Camp layout whose tables disagree; 0x1114C when it
    // finds one, repaired with fix where that is safe.
    virtual uint32_t CheckLayout(int fix);
    // Gives a disk that holds no used partition the partitioning style of
    // the record; 0 when it has it already, 0x10060 for a disk in use or a
    // dynamic kind asked of a basic disk.
    virtual uint32_t ModifyLayout(const struct _DISK_LAYOUT* layout);

    // --- locks over the disk's partitions; the running system's root
    // volume is taken last and given back last ---
    // kind: bit 1 (2) write, bit 2 (4) the hidden backup partition is only
    // counted.
    uint32_t LockParts(unsigned kind, const std::vector<CPartition*>& list);
    uint32_t UnLockParts(const std::vector<CPartition*>& list);
    int CheckLockParts(unsigned kind, const std::vector<CPartition*>& list);
    virtual uint32_t Lock(unsigned kind);
    virtual uint32_t UnLock();
    uint32_t CheckLock(unsigned int kind) override;
    bool IsLocked() const { return m_lockCount != 0; }
    virtual uint32_t Flush();
    virtual uint32_t Dismount();
    virtual uint32_t Eject() { return 0; }
    // The disk's used partitions in on-disk order.
    std::vector<CPartition*> GetUsedPartitions();

    // --- creating and deleting partitions (the model only; Commit writes) ---
    virtual uint32_t CreatePartition(uint8_t type, uint64_t start, uint64_t size, CPartition* block,
                                     CPartition** out, int correctEnd, int fromBlockStart,
                                     int clearBootRecord);
    virtual uint32_t CreatePartition1(uint8_t type, uint64_t start, uint64_t size, CPartition** out,
                                      int clearBootRecord);
    virtual uint32_t CreateExtended(uint64_t start, uint64_t size);
    virtual uint32_t UndeletePartition(uint8_t type, uint64_t start, uint64_t size,
                                       CPartition* block, CPartition** out);
    // A model entry (or, with none, the partition in *out) into the primary
    // list at its place.
    virtual uint32_t AddPartition(tag_Partition* entry, CPartition** out);
    virtual uint32_t AddPartition(CPartition* part);
    uint8_t GetExtendedType(uint64_t start, uint64_t size);
    void SetSizes(uint64_t first, uint64_t last, tag_Partition* entry);
    // An MBR partition changes kind in place, its data kept: the first or
    // last logical partition becomes primary (the table is written), a
    // primary one joins the extended partition, made when there is none
    // (the caller commits). inModel: the model only, nothing locked or
    // asked, the size may only shrink.
    virtual uint32_t MakePartitionPrimary(CPartition* part);
    virtual uint32_t MakePartitionLogical(CPartition* part, int inModel);
    virtual uint32_t DeletePartition(CPartition* part, int ask, int lock, int allowEncrypted);
    virtual uint32_t DeletePartition(unsigned int index);
    virtual uint32_t DeleteExtended();
    virtual void DeleteAllPartitions(int dismount);
    int DoesAreaHaveIntersection(uint64_t first, uint64_t last);

    // --- the table commit ---
    // Writes the model's tables: sector 0 and the extended chain of an MBR
    // disk, the GPT and its hybrid MBR. Nothing is written in virtual mode.
    // The disk is synchronized before (what the new tables point at is on
    // the medium first) and after (they are before what follows).
    virtual uint32_t Commit(int installCode, int installCodeIfMissing);
    // The drive's cache emptied onto the medium; 0 in virtual mode.
    uint32_t SyncMedium();
    virtual uint32_t CommitGPT();
    // Commit's writes, without the synchronizes around them.
    uint32_t CommitTables(int installCode, int installCodeIfMissing);
    uint32_t UpdatePartitionsFDiskItems();
    int IsCommitSupported() { return !IsDynamic() && !IsCoreStorageVolume() ? 1 : 0; }
    // Not while switched off, on CoreStorage and APFS media, nor while an
    // entry is erroneous (its table would not describe the partitions).
    int IsCommitEnabled() {
        return m_commitDisabled == 0 && m_coreStorageVolume == 0 && m_apfsMedia == 0 &&
                       !HasLayoutError()
                   ? 1
                   : 0;
    }
    int EnableCommit(int enable) { return enable ? --m_commitDisabled : ++m_commitDisabled; }
    uint32_t DeletePartitionAndDisableCommit(CPartition* part, class IModelRestartSaver* saver);
    uint32_t EnableCommitAndCommitEx(CPartition* part, class IModelRestartSaver* saver);
    int IsCommitWaitVolume() { return 1; }
    uint32_t PreserveMBR();
    uint32_t SubstituteMBR(const uint8_t* code);
    // Room and a formatted Windows partition; needs the redistribution, the
    // conversions and the format, which this model does not have yet.
    uint32_t InstallNewOs(int wipeDisk, uint64_t size);
    // One 16-byte MBR entry from a model entry; the boot sector of the
    // owner (when given) gets its hidden sectors fixed.
    uint32_t CreateEntry(uint8_t* entry, tag_Partition* part, CPartition* owner = nullptr);
    static uint32_t CalculateRelativeSectors(const tag_Partition* part);
    // The cylinder an MBR address can carry: below the limit of the
    // geometry the CHS mode selects (at most 1023) unchanged, else that
    // geometry's last addressable cylinder (1022 on large disks).
    uint16_t EntryCylinder(uint64_t cylinder) const;
    // Head, sector-and-cylinder word of a 3-byte MBR address.
    static void PutEntryChs(uint8_t* at, uint8_t head, uint8_t sector, uint16_t cylinder);
    uint32_t UpdateProperties() { return 0; }
    // The boot code sector 0 of an MBR disk gets when it has none.
    static const uint8_t* MbrBootCode();

    // --- conversion to a basic GPT disk ---
    // Converts an MBR disk, keeping every partition and its data (only a
    // first partition in the GPT's room moves, only a last one there
    // shrinks), with a 200 MiB EFI system partition when asked and none is
    // there; with checkOnly only decides. Other layouts are refused.
    virtual uint32_t ConvertToBasicGpt(int updateOsReferences, int createEfiPartition,
                                       int checkOnly);
    // The conversion itself, without the Windows fix-ups that follow it.
    uint32_t ConvertToBasicGptOnly(int updateOsReferences, int createEfiPartition, int checkOnly);
    uint32_t Convert_MbrOnly_Into_GptOnly(int updateOsReferences, int createEfiPartition,
                                          int checkOnly);
    // 1 when the dry run of the conversion succeeds.
    static int CanConvertToBasicGPT(CDisk* disk);
    // Sector 0 and both places of the GPT as they were before a conversion
    // emptied its lists (nothing is kept in virtual mode).
    struct TableCopy {
        std::vector<uint8_t> head;
        std::vector<uint8_t> tail;
        uint64_t tailAt = 0;
    };
    uint32_t SaveTables(TableCopy* copy);
    // Writes the copy back after `failure`, says so in the log and answers
    // `failure`.
    uint32_t RestoreTables(const TableCopy& copy, uint32_t failure);
    // A GPT disk with a hybrid MBR gives it up for the protective one.
    uint32_t Convert_MbrGpt_Into_GptOnly(int updateOsReferences, int checkOnly);
    // A GPT-style dynamic disk of simple volumes becomes a basic GPT disk
    // whose entries lie where the volumes do.
    uint32_t Convert_LdmGpt_Into_GptOnly(int, int checkOnly);
    // The partitioning library turns the dynamic disk into a basic one of
    // its own style; the disk takes the library's new item. With keepData
    // nothing is written: the model's commit of the basic entries replaces
    // the dynamic ones.
    uint32_t CovertLdmToBasicByFDiskLib(int keepData);
    // Each used partition can be locked; its letter is kept for later.
    uint32_t CheckPartitionsLockableAndStoreMountPoint();
    uint32_t MountPartitionsToStoredMountPoints();
    // An empty basic GPT disk gets its 200 MiB EFI system partition.
    uint32_t CreateEfiOnEmptyGpt();
    uint32_t ConvertUnretainGptByFDiskLib(int updateOsReferences);
    // The steps of ConvertToBasicMbr for a GPT disk with partitions, an
    // empty one and an LDM disk.
    uint32_t ConvertGptKeepingPartitions(unsigned char primaryCount, int updateOsReferences,
                                         int installCode);
    uint32_t ConvertEmptyGptToMbr(int updateOsReferences, int installCode);
    uint32_t Convert_Ldm_Into_MbrOnly(unsigned char primaryCount, int updateOsReferences);
    // Test seam: called once the partition lists were emptied; a non-zero
    // answer fails the conversion there.
    static uint32_t (*m_conversionFault)();

    // --- conversion to a basic MBR disk (disk_convert_mbr.cpp) ---
    // A GPT disk (with or without a retained MBR) or a convertible LDM disk
    // becomes a basic MBR disk whose first `primaryCount` used partitions
    // stay primary and the others become logical; every partition keeps
    // its data (installCode goes to the closing commit). A disk that is
    // MBR already is left as it is, but for the GPT a cut conversion left
    // behind its MBR, which is cleared. 0x12002 when the count is not
    // feasible, 0x10093 for a dynamic disk that is not a simple LDM disk.
    virtual uint32_t ConvertToBasicMbr(unsigned char primaryCount, int updateOsReferences,
                                       int installCode);
    // The smallest feasible primary count (1 to 4); 0x12002 when none.
    virtual uint32_t GetConvertGptToMbrMinPrimaries(unsigned char* primaries);
    // The library makes the disk an MBR disk and the disk takes its new
    // item: with keepData the GPT is only tagged to yield to the MBR the
    // model commits next; without, the empty MBR is written at once.
    uint32_t FormatBasicMBRByFDiskLib(bool keepData);
    // Zeros what a GPT (or LDM) left: both GPT headers first, then what it
    // left before the old first usable sector (within the first track) and
    // in the disk's last MiB, never a sector a partition or the extended
    // partition holds.
    uint32_t EraseGptLdmSectors(uint64_t oldFirstUsable);
    // After the disk's table was written past the library (a new GPT
    // written whole) or the library changed the disk's scheme: the disk
    // takes up the library's item of the kind `itemType`, read anew.
    uint32_t TakeUpFDiskItem(uint32_t itemType);

    // --- the hybrid MBR and the disk without a table ---
    // Mirrors the first partition and those after it (with withWindows,
    // the Windows partition first) in the MBR slots.
    virtual uint32_t Retain(int updateOsReferences, int withWindows);
    // Mirrors the partitions the record names, slot by slot.
    virtual uint32_t RetainEx(fdisk::RETAIN_DISK* record, int updateOsReferences,
                              int makeWindowsActive);
    // 1 when the first used partition is the system one, a second follows
    // and every used one lies within an MBR slot's reach.
    static int CanConvertToRetainedGPT(CDisk* disk);
    // An empty plain MBR disk becomes usable from sector 0 to its end.
    virtual uint32_t ConvertEmptyDiskToSuperFloppy();

    // --- reconciling the lists with the table on disk ---
    virtual uint32_t CorrectPartitionsListEx();
    virtual uint32_t CorrectPartitionListOnRetainedGPT();
    // A GPT copy that fails its checks (a table write cut short) is written
    // again from the sound one; nothing is written when both are sound.
    uint32_t RepairGptCopies();
    uint64_t GetActiveRetainedStart() const { return m_activeRetainedStart; }
    uint64_t GetActiveRetainedSize() const { return m_activeRetainedSize; }
    // 26 flags, 'A' first: the letters the disk's mounted partitions use.
    virtual const uint8_t* GetMountedLetters();

    // This disk's lists become copies of the source's.
    virtual uint32_t CopyPrimaryList(CDisk* source);
    // Points every primary entry back to this disk and its extended
    // partition.
    virtual void AllignPrimaryList();
    // The lists become one volume over the whole disk.
    virtual uint32_t CreateNoMBRPartition();
    virtual uint32_t TestDiskAsSuperFloppy();
    // Creates the file-system data of every primary entry; only a
    // cancellation (0x10091) stops the walk.
    virtual uint32_t CreateFileSystems();
    // --- corrections after an operation: flags per disk number for the
    // whole process (a disk numbered above 126 has none, its flags read 0) ---
    // The disk's boot.ini correction flag; setting it needs physical mode.
    void BootIni_SetCorrect(int flag);
    // Corrects the disk's boot.ini files when the flag is set or with
    // force; the flag is cleared.
    virtual uint32_t BootIni_CorrectErrors(int force);
    // A non-zero value is not recorded in virtual mode.
    virtual void LinuxBoot_SetCorrect(int value);
    virtual void LdmImport_SetCorrect(int value);
    // 1 when the flag was set and the disk holds an ext, XFS or Btrfs
    // volume; the flag is cleared. Nothing on the disk changes.
    virtual int LinuxBoot_CorrectErrors();
    // The flag (1 or 0), cleared.
    virtual int LdmImport_CorrectErrors();
    static uint8_t m_Disks_BootIniCorrectFlag[127];
    static uint8_t m_Disks_LinuxBootCorrectFlag[127];
    static uint8_t m_Disks_LdmImportCorrectFlag[127];

    // --- services over the disk's partitions ---
    // Checks the used primary-list entries after the first `skip` (an
    // extended partition checks its logical ones); the first failure ends.
    virtual uint32_t CheckFS(uint32_t skip);
    // Adjusts the Windows installations of the used partitions after a copy
    // (mode 0: to virtual hardware); message 796 when none was adjusted.
    virtual uint32_t MakeP2Changes(int mode, _ADJUST_OS_INFO* info, void* data, const char* name);
    // The deduplication base over every used partition; failures other than
    // an unsupported file system are reported, a break ends the walk.
    virtual uint32_t DedupBaseUpdate(_DEDUP_BASE_INFO* info);
    virtual uint32_t Online() { return 0; }
    // Sets (on) or clears the throttle flag; the rest is not used.
    virtual uint32_t Throttle(int on, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
    bool IsThrottled() const { return (m_diskFlags & (1u << 10)) != 0; }
    // Whether work on this disk may overlap work on `other` (null: on any
    // other disk): not for one disk, nor for an image and its host.
    virtual int IsAsyncReasonable(CDisk* other);
    // The image type a virtual disk's description gives; 0 for none.
    virtual uint8_t GetVirtualDiskType();
    // The partition of the model that holds a virtual disk's image file.
    CPartition* GetImageHostPartition();

    // -- archive backup and restore --
    // A disk archive holds a header only: the disk's and its partitions'
    // descriptors and one reference per child archive (a partition archive
    // each, and one free-space archive of a sector-by-sector backup). The
    // MBR, first-track and layout archives hold those sectors as blocks.
    // `list` (null-ended, may be null) limits the partitions backed up; the
    // base archive and the range are not used: a disk backup reports 0 to
    // 100 itself.
    using CBaseObj::Vbf_ArcBackupObj;
    virtual uint32_t Vbf_ArcBackupObj(class CArchive* archive, class CArchive* base,
                                      CPartition** list, float from, float to);
    // Builds and writes the disk archive's header.
    virtual uint32_t Vbf_ArcCreate(class CArchive* archive, CPartition** list);
    virtual uint32_t Vbf_ArcBackupMBR(class CArchive* archive);
    virtual uint32_t Vbf_ArcBackupFirstTrack(class CArchive* archive);
    virtual uint32_t Vbf_ArcBackupPartsLayout(class CArchive* archive);
    // Names and makes the child archive object of one partition (or, with
    // null, of the free space); its file is not created yet. *child is the
    // caller's.
    virtual uint32_t Vbf_SubArcFillBackupInfo(class CArchive** child, class CArchive* disk,
                                              CPartition* part);
    virtual uint32_t Vbf_FreeSpaceArcCreate(class CArchive* archive);
    // A copy of the disk archive's reference becomes the free-space
    // archive's (kind 11, name "xxxxDD00.f00"); the record keeps its
    // length. 0x1001A when the name does not fit.
    virtual uint32_t Vbf_FormNameForFreeSpace(struct imgref_* ref);
    virtual uint32_t Vbf_DiskFillBackupIndexBlock(class CArchive* archive);
    // The next extended boot record a partition-table sector points to
    // (base + start of the last slot of type 5 or 15), or 0.
    static uint64_t GetNextEPRPosition(uint64_t base, const uint8_t* sector);

    // Restores from a disk, MBR, first-track or layout archive, as the
    // restore record asks; progress 0 to 100.
    virtual uint32_t Vbf_ArcRestore(class CArchive* archive);
    // Recreates the archived partitions (at their places, or spread over a
    // larger disk with fit) and restores each from its child archive.
    virtual uint32_t Vbf_ArcRestoreDisk(class CArchive* archive, int fit);
    virtual uint32_t Vbf_ArcRestoreMBR(class CArchive* archive);
    virtual uint32_t Vbf_ArcRestoreFirstTrack(class CArchive* archive);
    virtual uint32_t Vbf_ArcRestorePartsLayout(class CArchive* archive);
    // Writes a free-space archive's blocks at their disk sectors.
    virtual uint32_t Vbf_ArcFillDisk(class CArchive* archive, float from, float to);
    // -- end archive --

    uint32_t DiskType = kDiskMbr;
    uint32_t DiskRetained = 0;

protected:
    CPartition* FirstOfList(CContainer* list, bool used);
    CPartition* NextInList(CPartition* part, bool used);
    CPartition* PrevInList(CPartition* part, bool used);
    CContainer* ListOf(CPartition* part);
    CPartition* ExtendedFirst(bool used);
    CPartition* ExtendedLast(bool used);

    DiskGeometry m_physical;
    DiskGeometry m_logical;
    DiskGeometry m_saved[2];
    uint32_t m_physicalSectorSize = 0;
    uint32_t m_diskFlags = 0;
    // The signature sector 0 held when last read in the build numbered
    // m_keptMbrEpoch (0: nothing kept).
    uint32_t m_keptMbrId = 0;
    uint64_t m_keptMbrEpoch = 0;
    uint8_t m_biosDrive = 0;
    uint32_t m_diskNumber = 0;
    uint32_t m_fdiskNumber = 0;
    uint32_t m_dynamic = 0;
    uint32_t m_dynamicNative = 0;
    uint32_t m_ldm = 0;
    uint32_t m_lvm = 0;
    uint32_t m_vmfs = 0;
    uint32_t m_mbrAbsent = 0;
    uint8_t m_retainedSlotBudget = 4;
    uint8_t m_chsMode = 0;
    uint8_t m_usedPrimarySlots = 0;
    uint8_t m_mountedLetters[26] = {};
    int m_noTreatToEPRAlignment = 0;
    int m_eprToCylinderStart = 1;
    uint32_t m_eprOffset = 0;
    CPartition* m_primarySlots[4] = {};
    uint32_t m_convertibleToBasic = 1;
    // Set while a conversion commits a new MBR: the extended partition's
    // boot records go down before sector 0 names them.
    bool m_chainFirst = false;
    uint32_t m_coreStorageVolume = 0;
    uint32_t m_apfsMedia = 0;
    uint32_t m_boundaryCorrection = 1;
    uint8_t m_smartHealth = 0;
    int32_t m_lockCount = 0;
    int32_t m_commitDisabled = 0;
    uint32_t m_savedRetained = 0;
    uint64_t m_activeRetainedStart = 0;
    uint64_t m_activeRetainedSize = 0;
    uint64_t m_firstUsable = 0;
    uint64_t m_lastUsable = 0;
    // An end a move must reach exactly, unaligned (0: none): the partner of
    // a redistribution going back to the end it had.
    uint64_t m_exactEnd = 0;
    // The GPT is the model's own (a converted disk): its header comes from
    // the usable area, not from a table on the disk.
    bool m_newGpt = false;
    uint8_t m_gptGuid[16] = {};
    uint8_t m_dynGuid[16] = {};
    uint32_t m_nvmeCaps = 0;
    // The measured rates (bytes per hundredth of a second), once known.
    bool m_ratesKnown = false;
    uint64_t m_writeRate = 0;
    uint64_t m_readRate = 0;
    char m_dynUuid[40] = {};
    CComputer* m_pComputer = nullptr;
    CExtendedPartition* m_pExtended = nullptr;
    CPartition* m_pOver2TbRemainder = nullptr;
    api::IDeviceRWBlock* m_pDiskRWBlock = nullptr;
    fdisk::IFDiskItem* m_pFDiskItem = nullptr;
    fdisk::IFDiskManager* m_pFDiskManager = nullptr;
    _DISK_INFO m_info{};
};
