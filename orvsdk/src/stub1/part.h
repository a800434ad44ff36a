// One entry of a disk's partition list: a primary or logical partition, a
// free block or a volume. Built only through its derived kinds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "act_records.h"
#include "base_obj.h"
#include "core/api/result_codes.h"
#include "macxio/model_layers.h"

namespace api {
class IDeviceRWBlock;
struct PARTITION_INFORMATION;
struct PARTITION_INFORMATION_EX;
}  // namespace api
namespace fdisk {
class IFDiskItem;
}
namespace VOZD {
class CVOZD;
struct OptFormat;
}  // namespace VOZD

class CComputer;
class CDisk;
class CArchive;
class CExtendedPartition;
class CNAFile;
struct imgref_;
struct IMGHDR;
struct _ADJUST_OS_INFO;
struct _DEDUP_BASE_INFO;
struct _DEFRAGMENT_PARAMS;
struct _COMPACT_MFT_PARAMS;
struct _GET_CLUSTERS_MAP;

#pragma pack(push, 1)
// The table entry in the form the disk's table code exchanges.
struct tag_Partition {
    uint8_t type;  // MBR type; for GPT 1 used, 0 free
    uint16_t startCylinder;
    uint8_t startHead;
    uint8_t startSector;
    uint16_t endCylinder;
    uint8_t endHead;
    uint8_t endSector;
    uint64_t firstSector;
    uint64_t lastSector;  // inclusive
    uint8_t flags;        // kEntry* below; bits 5 to 7 the retained-MBR slot
};
#pragma pack(pop)
static_assert(sizeof(tag_Partition) == 26);
static_assert(offsetof(tag_Partition, firstSector) == 9);
static_assert(offsetof(tag_Partition, flags) == 25);

inline constexpr uint8_t kEntryFree = 0x01;
inline constexpr uint8_t kEntryPrimary = 0x02;
inline constexpr uint8_t kEntryBootable = 0x04;
inline constexpr uint8_t kEntryError = 0x08;
inline constexpr uint8_t kEntryFromFDisk = 0x10;
inline constexpr uint8_t kNoSlot = 7;

#pragma pack(push, 1)
// One 16-byte MBR partition entry.
struct t_PartitionInfo {
    uint8_t bootIndicator;  // 0x80 active
    uint8_t start[3];       // head, sector and cylinder bits 8-9, cylinder bits 0-7
    uint8_t type;
    uint8_t end[3];
    uint32_t relativeFirst;  // from the table's base
    uint32_t count;
};
#pragma pack(pop)
static_assert(sizeof(t_PartitionInfo) == 16);

// The file-system library's type bit of a file-system code and back (0 and
// 0xFF for none).
uint64_t FsTypeBitOfCode(uint8_t code);
uint8_t FsCodeOfTypeBit(uint64_t bit);

// The 144-byte layout entry as the partitioning library reported it.
struct PartLayoutEntry {
    uint8_t raw[144];
};

// What the block-device layer tells of a CoreStorage partition or of the
// whole-disk logical volume; zero for any other partition.
struct CoreStorageDescription {
    // 0 none, 1 physical volume, 2 logical volume.
    uint32_t kind = 0;
    char groupName[128] = {};
    char groupUuid[40] = {};
    char volumeName[128] = {};
    char volumeUuid[40] = {};
};

class CPartition : public CContainer {
public:
    ~CPartition() override;

    static constexpr uint32_t kNotValid = api::kEngPartNotValid;
    static bool Valid(const CBaseObj* obj) {
        return CBaseObj::Valid(obj) && IsPartObj(obj->GetKind());
    }
    uint32_t GetNotValidError() override { return kNotValid; }
    uint32_t GetID(ObjID_tag* id) override;
    // The physical-partition pointer decides; without one the manager.
    bool IsPhysical() override;

    // Binds the object to a valid disk and takes the entry when given.
    virtual uint32_t Create(CDisk* disk, const tag_Partition* entry);
    // A step copy of `source` on `disk`: same identity, not physical.
    virtual uint32_t CreateCopy(CDisk* disk, CPartition* source);
    // From one MBR slot (its index in `slot`, 0 to 3) of the library.
    virtual uint32_t InitFDiskData(CDisk* disk, fdisk::IFDiskItem* item,
                                   const api::PARTITION_INFORMATION& entry, uint32_t slot);
    // From one entry of an extended layout (GPT and other styles).
    virtual uint32_t InitFDiskData(CDisk* disk, fdisk::IFDiskItem* item,
                                   const api::PARTITION_INFORMATION_EX& entry);
    // An MBR slot in the extended layout form the partition stores.
    static api::PARTITION_INFORMATION_EX MbrEntryEx(const api::PARTITION_INFORMATION& slot);
    // Reads the volume's file-system data; volume access fills it in.
    virtual uint32_t InitFileSystemData();
    virtual void MarkError(int on);
    // New bounds of the entry, CHS following, and the list holding it
    // corrected; with commit the disk's table is written. 0x10060 for
    // end < start.
    virtual uint32_t SetStartEnd(uint64_t start, uint64_t end, int commit);
    virtual uint32_t GetParams(tag_Partition* entry);
    virtual uint32_t SetParams(const tag_Partition* entry);

    // --- the information record ---
    // Refreshes the cached record and copies it to `info` when given (the
    // caller's record may name another partition at its offset 168).
    virtual uint32_t GetInfo(_PARTITION_INFO* info, int detectWindows, int flags, int bitlocker);
    // Takes the caller's file-system fields into the cached record.
    virtual void CorrectInfo(const _PARTITION_INFO* info);
    // Rebuilds the file-system object from a fresh record.
    virtual uint32_t ReinitInfo(bool quiet);
    virtual uint32_t GetFormatInfo(_PARTITION_INFO* info);
    virtual uint32_t GetConvertInfo(_PARTITION_INFO* info);
    // Smallest, largest and default cluster sizes (sectors) the formatter
    // takes for a file-system code; 0x10013 when it takes none.
    // The cluster-size limits, in sectors, for formatting this partition
    // with the code: smallest, largest, the mask of allowed sizes, the
    // default; 0x10013 when no formatter takes the partition so.
    virtual uint32_t GetFormatVozdSdkParams(uint8_t type, uint32_t* minCluster,
                                            uint32_t* maxCluster, uint32_t* mask,
                                            uint32_t* defCluster);
    static uint32_t GetFormatFlags(uint32_t type, ACT_FLAGS* flags);
    static const char* GetGptPartTypeDesc(const uint8_t* guid);
    static const char* GetLdmPartTypeDesc(uint32_t flags);
    static const char* GetLvmPartTypeDesc(uint32_t type);
    static uint8_t GetSerialNumberBytes(uint8_t type);
    static uint8_t GetLabelSymbols(uint8_t type);
    // --- action flags ---
    enum partActionFlag {
        pafFileProcessing = 1,
        pafMakePrimary = 2,
        pafMakeLogical = 3,
        pafW13 = 4,
        pafW15 = 5,
        pafMove = 6,
        pafResize = 7,
        pafBackupToVd = 8,
        pafIncrementToVd = 9,
        pafRestoreFromVd = 10,
        pafX4 = 11,
        pafX5 = 12,
    };
    // Which operations the partition allows; with check, whether it can be
    // the left side of a redistribution (W51), the reason when not.
    virtual uint32_t GetActionFlags(ACT_FLAGS* flags, int check, int* reason = nullptr);
    virtual int IsActionEnable(int action);
    static const char* OperationDeniedReason(int reason);
    virtual bool IsMoveEnable();
    // The restriction steps that take bits away again.
    virtual uint32_t ApplyBackupHaven(ACT_FLAGS* flags);
    virtual uint32_t ApplyReadOnly(ACT_FLAGS* flags);
    virtual uint32_t ApplyNoPhysicalPartition(ACT_FLAGS* flags);
    virtual uint32_t ApplyMsrOemEtc(ACT_FLAGS* flags);
    virtual uint32_t ApplyMbrAbsent(ACT_FLAGS* flags);
    virtual uint32_t ApplyCommitDisabled(ACT_FLAGS* flags);
    virtual uint32_t ApplyFsOptChanged(ACT_FLAGS* flags);
    virtual uint32_t ApplyDynamicDisk(ACT_FLAGS* flags);
    virtual uint32_t ApplyBitlockerRestrictions(ACT_FLAGS* flags);
    virtual uint32_t ApplyCoreStorageRestrictions(ACT_FLAGS* flags);
    virtual uint32_t ApplyApfsContainerRestrictions(ACT_FLAGS* flags);
    virtual uint32_t ApplySectorSizeRestrictions(ACT_FLAGS* flags);
    // Which resize back-end would take the partition (newSize 0: any size).
    virtual bool IsResizeAvailableInGeneral();
    virtual bool IsResizeAvailableByAppleIOCTL(uint64_t newSize);
    virtual bool IsResizeAvailableByAppleDiskManagment(uint64_t newSize);
    virtual bool IsResizeAvailableByAPFS(uint64_t newSize);
    virtual bool IsResizeAvailableByVDS(uint64_t, bool) { return false; }
    virtual bool IsResizeAvailableByIOCTL(uint64_t) { return false; }
    virtual bool IsResizeAvailableByVOZD(uint64_t newSize);
    // --- resize (sizes in sectors) ---
    // The size change keeping the start, through the disk's move.
    virtual uint32_t Resize(uint64_t newSize, int openProgress, int changeRegistry,
                            int testSurface);
    // The first back-end that takes the change. hotResize 0: only the
    // engine's driver; 1: platform back-ends first; 2: only those.
    virtual uint32_t ResizeCore(uint64_t newSize, class IModelRestartSaver* saver, int testSurface,
                                int changeRegistry, int openProgress, int hotResize);
    virtual uint32_t ResizeByAppleIOCTL(uint64_t newSize, int openProgress, bool* done);
    virtual uint32_t ResizeByAppleDiskManagment(uint64_t newSize);
    virtual uint32_t ResizeByAPFS(uint64_t newSize, int openProgress);
    virtual uint32_t ResizeByVDS(uint64_t newSize, bool flag, bool* done);
    virtual uint32_t ResizeByIOCTL(uint64_t newSize, bool* done);
    // Whether the volume, as its driver reads it, fits in `sectors` (true
    // too when its driver cannot read it).
    bool VolumeFitsIn(uint64_t sectors);
    // 1 when the volume fits in `sectors`, 0 when it does not, -1 when its
    // driver cannot read it; 1 for a file system no driver sizes.
    int VolumeFits(uint64_t sectors);
    // A resize that failed or was cut may have left its driver's journal
    // pending: a writable mount replays it, so that the volume is whole for
    // every reader, and the file system is read again. True when the volume
    // was mounted.
    bool ReplayVolumeJournal();
    virtual uint32_t ResizeByVOZD(uint64_t newSize, uint64_t newFsSize,
                                  class IModelRestartSaver* saver, int testSurface,
                                  int openProgress);
    // Codes 30, 33 and 34 of the driver; a shrink below the driver's
    // minimum is carried out at it and `newSize` shows it.
    virtual uint32_t ResizeFileSystemByVozd(uint64_t& newSize, int restartSaverInUse, int grow,
                                            int testSurface, int openProgress);
    // Brings the object in line with a changed extent.
    virtual uint32_t NotifyChanged();
    // The partner of a redistribution: the first ordinary used partition
    // to the right, passing over Apple boot, the Windows system partition
    // and kernel core dumps (listed in `between` when given).
    virtual CPartition* GetRedistributePart(std::vector<CPartition*>* between);
    // The sizes the partition may take in a redistribution with its partner
    // (the two keep their common span); 0x10022 without a partner.
    virtual uint32_t GetRedistributeSizes(uint64_t* minSize, uint64_t* maxSize,
                                          CPartition** partner);

    // --- label and serial number ---
    virtual uint32_t ChangeLabel(uint8_t* label);
    // Cuts a UTF-8 label in its 259-byte buffer, in place, to what the
    // file system of the code can hold.
    static void CorrectLabelSize(uint8_t fsCode, void* label);
    // Whether the file system carries a label; *error becomes 0x1002C for
    // a FAT label with a character FAT refuses, else 0.
    static bool IsFsTypeSupportLabel(uint8_t fsCode, const uint8_t* label, uint32_t* error);
    // A serial number and/or a label into the writable volume, locked.
    uint32_t WriteVolumeInfo(const void* serial, uint32_t serialLength, const char* label);
    virtual uint32_t ChangeSerialNumber(uint8_t* serial);

    // --- classification ---
    virtual bool IsOEM();
    virtual bool IsVMWareEsxi();
    virtual bool IsAPT();
    // The 0xEE (or 0xFE) entry of a hybrid MBR.
    virtual bool IsGptProtective();
    virtual bool IsGptRecovery();
    virtual bool IsWindowsSupported();
    // The disk refuses writes.
    virtual bool IsReadOnly();
    virtual bool IsCoreStorageLogicalVolume() { return m_coreStorage.kind == 2; }
    virtual bool IsCoreStoragePhysicalVolume() { return m_coreStorage.kind == 1; }
    const CoreStorageDescription& GetCoreStorage() const { return m_coreStorage; }
    void SetCoreStorage(const CoreStorageDescription& d) { m_coreStorage = d; }
    // Asks the block-device layer for the CoreStorage side of the device
    // `name` (a BSD name); only a physical volume or a logical volume is
    // kept, anything else leaves the description zero.
    void ReadCoreStorage(const char* name);
    // The smallest size the physical volume may take as its logical volume
    // allows; the present size whenever that cannot be told.
    virtual uint64_t GetCoreStoragePhysicalVolumeMinSize();
    // No APFS store handles are kept by this model.
    virtual bool IsApfsPhysicalStore() { return false; }
    // A BitLocker volume, told by its boot sector; an encrypted volume
    // always counts as locked.
    virtual bool IsEncryptedByBitlocker();
    virtual bool IsUnlockedBitlocker();
    // No protector is ever reported; both answer false.
    virtual bool IsEnabledBitlockerProtectorExternalKey();
    virtual bool IsEnabledBitlockerProtectorPassphrase();
    // The engine cannot unlock a volume: 0x100A4, the record unread.
    virtual uint32_t UnlockBitlocker(struct _BITLOCKER_PART_UNLOCK_INFO* info);
    virtual uint32_t DisableBitlockerProtection() { return 0; }
    // The FAT "BHBOOT" partition that boots the hidden backup partition.
    virtual bool IsBackupHavenBoot(bool strict, bool searchComputer);
    virtual CPartition* GetBhBootPart();
    // Whether an online patching task covers the partition (never here).
    virtual int IsHotPatUsing(uint64_t* first, uint64_t* second);
    // The caller's confirmations before a format (516) or a deletion (145).
    virtual bool CheckWarning(uint32_t act, uint8_t fsCode);

    // --- formatting (part_format.cpp) ---
    // The library's format options for a file-system code; false for a code
    // no formatter takes. `options` may be null.
    static bool GetFormatVozdSdkOptions(uint8_t fsCode, uint32_t hiddenSectors,
                                        uint16_t sectorsPerTrack, uint16_t heads,
                                        VOZD::OptFormat* options, uint8_t bootCodeKind,
                                        int signature);
    virtual uint32_t FormatAsPart(CPartition* model, uint8_t fsCode);
    // No built-in formatter: 0x10093.
    virtual uint32_t FormatBuiltIn(uint8_t fsCode, uint8_t* label, uint32_t clusterSectors,
                                   int verify);
    virtual uint32_t FormatVozdSdk(uint8_t fsCode, uint8_t* label, uint32_t clusterSectors,
                                   int verify, bool& tried, uint8_t bootCodeKind, int signature,
                                   int setRootOwner, int gid, int uid);
    virtual uint32_t VozdSetRootPermissions(int gid, int uid);
    virtual uint8_t GetTypeByFSType(uint32_t fsCode);
    // The GPT type for the code; points into the partition or a constant.
    virtual const uint8_t* GetTypeByFSTypeGPT(uint32_t fsCode);
    // The basic and dynamic volumes format; a bare partition cannot.
    virtual uint32_t Format(_PARTITION_INFO*, uint8_t, int, int, int) { return api::kEngBadOpCode; }
    virtual uint32_t CorrectPartIDByFSType() { return 0; }

    // --- defragmentation and MFT maintenance (part_defrag.cpp) ---
    virtual uint32_t Defragment(_DEFRAGMENT_PARAMS* params);
    virtual uint32_t DefragmentMFT(_DEFRAGMENT_PARAMS* params);
    virtual uint32_t CompactMFT(_COMPACT_MFT_PARAMS* params);
    // With fail-safe on and room for a restart area: a running record of
    // kind 3 over this partition, through which its volume's driver puts
    // down its own changes (the next start finishes one a cut stopped);
    // null when there is none, and the change then runs unprotected.
    std::unique_ptr<IModelRestartSaver> StartVolumeRecord();
    // Folds `clusters` bits of a cluster bitmap into `count` 3-bit cells at
    // `cells`; the reader reads one cell of the answer in this process.
    struct ClustersFold {
        void (*fold)(uint8_t* bitmap, uint64_t clusters, uint8_t* cells, uint64_t count);
        int32_t (*reader)(const void* picture, uint64_t cell);
    };
    // `length` is the record's size; a null fold answers 0x10093.
    virtual uint32_t GetClustersMap(_GET_CLUSTERS_MAP* map, size_t length,
                                    const ClustersFold* fold);
    // The model keeps no list of open files.
    virtual uint32_t GetOpenedFiles() { return 0; }
    virtual uint32_t Dismount();
    // Mounts or unmounts through the system (a record of the mount act).
    // The path must be absolute, at most 255 bytes, without "..": 0x10060
    // otherwise. A file system the system cannot mount is no failure.
    virtual uint32_t Mount(_MOUNT_PARAMS* params, int fixRegistry);
    // Mounts an unmounted partition under "/mnt/disk/<BSD name>".
    virtual uint32_t AutoMount();
    // Mounting by letter and through the volume service do not exist here.
    virtual uint32_t Mount(uint16_t, int, int, int) { return 0; }
    virtual uint32_t IsMountAvailableByVDS(bool) { return 0; }
    // The device word the system reports for the partition's place; 256 for
    // a virtual disk's partition that is not physical.
    virtual uint16_t GetLetterFromSystem();
    // Whether the system can mount a file system of that type code (21:
    // through the library's driver), as its volume layer tells.
    static bool IsFSMountable(IVolumeLocks* volumes, uint32_t code);
    // The system can mount a volume of the type: NTFS also through the
    // library's driver.
    static bool IsSystemMountable(IVolumeLocks* volumes, uint8_t code);
    virtual uint32_t Flush(uint8_t) { return 0; }
    // --- boot records and table entries (nothing is written in virtual
    // mode) ---
    // Zeroes sectors 128, 16 and 0 to 7 of the partition (those inside it);
    // the first failed write is the answer.
    virtual uint32_t ClearBootRecord();
    // The boot sector of a FAT or NTFS volume, and its backup inside the
    // partition, get the partition's first sector as hidden sectors and the
    // disk's geometry; a FAT "/BOOTSECT.DOS" copy gets the new parameters.
    virtual uint32_t CorrectBootRecord();
    // Marks the last boot of each Windows installation on the volume as a
    // good one (bootstat.dat), so that the next start is not taken for a
    // failed one.
    virtual uint32_t CorrectBootStatFile();
    // The NTFS boot code replaced by the built-in one (without force only
    // when the setting asks for it and clusters are below 9 sectors).
    virtual uint32_t UpdateNtfsBoot(int force);
    // An MBR entry for `count` sectors from `first` (relativeFirst from the
    // table's base); byte 0 is only set for active. Nothing for null.
    virtual void FormPartitionEntry(t_PartitionInfo* entry, uint8_t type, int active,
                                    uint64_t first, uint32_t relativeFirst, uint64_t count);
    virtual uint8_t CorrectFatType();
    virtual uint8_t GetCorrectedTypeByType(uint8_t type);
    // The type byte in its visible form, or with hiddenForm and a hidden
    // partition its hidden one; OEM and backup partitions keep theirs.
    virtual uint8_t GetPartType(bool hiddenForm);
    // A new type byte for the entry and the record, committed on MBR disks.
    virtual uint32_t SetPartType(uint8_t type);
    // The nearest allowed first and last sectors.
    virtual uint64_t CorrectNewStart(uint64_t s);
    virtual uint64_t CorrectNewEnd(uint64_t e);

    // --- table entry changes; data is never moved here ---
    // A new end for `size` sectors, held by the disk's end, the extended
    // partition's end and the next used partition; `size` returns the size
    // set. The partition lists are rebuilt.
    virtual uint32_t PrepareResizeFDisk(uint64_t& size, int correctEnd);
    // PrepareResizeFDisk, the dynamic volume and the commit.
    virtual uint32_t ResizeFDisk(uint64_t size, int correctEnd);
    // Whether `end` is the sector before the next used partition or the
    // disk's last usable one: an end there fills its space and needs no
    // alignment.
    virtual bool IsEndAtLimit(uint64_t end);
    // A new start keeping the size; `*start` returns the start set.
    virtual uint32_t MoveFDisk(uint64_t* start);
    // Both, the move first only for a move left into the old start.
    virtual uint32_t MoveResizeFDisk(uint64_t* start, uint64_t* size);
    // The change of a dynamic (LDM) volume in its disk group; nothing for
    // other partitions.
    virtual uint32_t MoveResizeVolumeFDisk(int64_t shift);

    // --- check, repair and dump ---
    // The check the settings' policy asks for: read-only, quiet, dumping on
    // errors.
    virtual uint32_t CheckFS();
    // Checks (fix: repairs) the file system; 0x10018 when errors remain.
    // Unless quiet the summary goes to the caller as question 277.
    virtual uint32_t FixFS(int fix, int checkBad, bool quiet, bool dumpOnError);
    // Reads the whole partition; *badFound becomes 1 when sectors failed.
    virtual uint32_t TestSurface(int* badFound);
    // Writes the compressed metadata dump to `path`: on the target's volume
    // when given, else a new file in the logs folder.
    virtual uint32_t DumpFS(const char* path, CPartition* target);
    // A dump under an automatic name in the logs folder.
    virtual uint32_t DumpFSAuto(const char* prefix);
    // Writes `length` bytes as records of at most 2 MiB, each compressed
    // when that makes it smaller; the scratch buffer is kept across calls.
    static uint32_t DumpFsCompressWriteFile(CNAFile* file, const void* data, uint64_t length,
                                            std::vector<uint8_t>& scratch);
    // Zero bytes after a bitmap of `bytes` bytes so that the header, the
    // bitmap and the padding end on a multiple of 4096.
    static uint64_t DumpFsPadding(uint64_t bytes);

    // --- what the copies ask of a partition (copy/copy_part.cpp) ---
    // Whether its blocks are copied one to one instead of through its file
    // system (fsAware: a supported file system is never copied raw).
    virtual bool IsProcessOneToOne(bool fsAware);
    // The text that names the partition in log lines; one static buffer,
    // overwritten by the next call.
    static const char* PartitionGetDescription(CPartition* partition);
    // The mounted file system of a partition, or of a path, as a live
    // source or target: none is offered on this platform (0 and no file
    // system).
    static uint32_t CreateLiveFs(CPartition* partition, void** fileSystem, int readOnly,
                                 const char* path, const void* credentials, CModelRoot* manager,
                                 int replaceOnReboot);
    // The legacy hot copy does not exist here: 0x1100B, nothing done.
    virtual uint32_t Part_LegacyHB_HotCopy(CPartition* target, int, int raw, uint8_t option,
                                           float startPercent, float endPercent);

    // --- after a copy ---
    // Adjusts the Windows installations on the partition to new physical
    // (mode non-zero) or virtual hardware; *changed (may be null) becomes 1
    // when one was adjusted.
    virtual uint32_t MakeP2Changes(int mode, _ADJUST_OS_INFO* info, void* data, int* changed,
                                   const char* name);
    virtual uint32_t DedupBaseUpdate(_DEDUP_BASE_INFO* info);

    // --- size limits (sectors) ---
    virtual uint64_t GetMinSize(CDisk* disk, int align);
    virtual uint64_t GetMinSizeWithSaveFS();
    virtual uint64_t GetMaxSize();
    virtual uint64_t GetMaxFSSize(bool limitUnformatted);
    static uint64_t GetMaxFSSize(bool formatted, bool limitUnformatted, uint8_t type, uint64_t size,
                                 uint32_t sectorsPerCluster, uint32_t sectorSize);
    static uint32_t GetMaxSectorsPerCluster(uint32_t sectorSize);
    virtual uint64_t GetMinFSSize(CDisk* disk);
    virtual uint64_t GetMaxFileSizeBytes();
    virtual bool IsConvertToFat16Required(uint64_t size);
    static bool IsConvertToFat32Required(uint64_t size, uint32_t sectorsPerCluster,
                                         uint32_t sectorSize);
    // Whether any resize back-end takes the partition (a free block always).
    virtual bool IsResizeEnable();
    virtual bool IsAutoresizeEnable();
    virtual CDisk* GetDisk();
    virtual CComputer* GetComputer();
    // The layers of its disk's computer; none without one.
    IModelLayers& Layers();
    virtual bool IsFreeSpace() { return m_entry.flags & kEntryFree; }
    virtual bool IsPrimary() { return m_entry.flags & kEntryPrimary; }
    virtual bool IsBootable() { return m_entry.flags & kEntryBootable; }
    virtual bool IsError() { return m_entry.flags & kEntryError; }
    // Whether a live file system (a snapshot of the mounted volume) can be
    // read instead of the volume itself; none is offered on this platform.
    virtual bool IsLiveFsAvailable(void*) { return false; }
    virtual bool IsRetained() { return GetSlotNumber() < kNoSlot; }
    virtual bool IsExtended();
    virtual bool IsFormatted();
    virtual bool IsHidden();
    virtual bool IsLocked() { return m_lockCount != 0; }
    // Mounted by the system: it reported a mount path.
    virtual bool IsMounted(int) { return m_mountPath[0] != '\0'; }
    virtual bool IsLockedToRead() { return IsLocked() && m_writeLock == 0; }
    virtual uint32_t EmulateLock() {
        ++m_lockCount;
        return 0;
    }
    virtual uint32_t EmulateUnLock() {
        if (m_lockCount > 0) {
            --m_lockCount;
        }
        return 0;
    }
    virtual bool IsFsChkNeeded() { return m_fsChkNeeded != 0; }
    virtual void SetFsChkNeeded(int on) { m_fsChkNeeded = on ? 1 : 0; }
    virtual bool IsFsDirty() { return m_fsDirty != 0; }
    virtual void SetFsDirty(int on) { m_fsDirty = on ? 1 : 0; }
    virtual bool IsForceDismount() { return m_forceDismount != 0; }
    virtual void SetForceDismount(int on) { m_forceDismount = on ? 1 : 0; }
    virtual bool IsFreezed() { return m_frozen != 0; }
    virtual bool IsRestartRequiredForDynamic() { return false; }
    // A partition out of the table keeps its hybrid slot number until a
    // commit has written the slot back with it.
    virtual void ExcludeFromCommit(int on) {
        m_excludeFromCommit = on ? 1 : 0;
        m_slotKept = m_slotKept || on != 0;
    }
    bool IsSlotKept() const { return m_slotKept; }
    void SlotWritten() { m_slotKept = false; }
    virtual bool IsExcludedFromCommit() { return m_excludeFromCommit != 0; }
    virtual uint16_t GetLockedLetter() { return m_lockedLetter; }
    virtual uint16_t GetStoredLetter() { return m_storedLetter; }
    virtual void SetStoredLetter(uint16_t letter) { m_storedLetter = letter; }
    // The four BitLocker states back to "not yet determined".
    virtual void ResetBitlockerFlags();
    virtual uint64_t GetVolumeSize() { return GetSize(); }
    virtual uint64_t GetVolumeFSSize() { return GetFSSize(); }
    virtual bool IsNTFS() { return GetFSType() == kFsNtfs; }
    virtual bool IsExFAT() { return GetFSType() == kFsExFat; }
    virtual bool IsReFS() { return GetFSType() == kFsReFs; }
    virtual bool IsReFS3() { return GetFSType() == kFsReFs3; }
    virtual bool IsHFS() { return GetFSType() == kFsHfs; }
    virtual bool IsXFS() { return GetFSType() == kFsXfs; }
    virtual bool IsBtrFS() { return GetFSType() == kFsBtrFs; }
    virtual bool IsAPFS() { return GetFSType() == kFsApfs; }
    virtual bool IsLSWAP() { return GetFSType() == kFsSwap || GetFSType() == kFsSwap2; }
    virtual bool IsExt2FS() { return GetFSType() == kFsExt2; }
    virtual bool IsExt3FS() { return GetFSType() == kFsExt3; }
    virtual bool IsExt4FS() { return GetFSType() == kFsExt4; }
    virtual bool IsExtFS() { return IsExt2FS() || IsExt3FS() || IsExt4FS(); }
    virtual bool IsFAT32() { return GetFSType() == kFsFat32; }
    virtual bool IsFAT16() { return GetFSType() == kFsFat16; }
    virtual bool IsFAT() { return IsFormatted() && GetFSType() <= kFsFat32; }
    virtual bool IsBackupHaven() { return m_backupHaven != 0; }
    virtual bool IsDynamic() { return false; }
    virtual bool IsLdm() { return false; }
    virtual bool IsLvm() { return false; }
    virtual bool IsVmfs() { return false; }
    virtual bool IsFreeSpaceFdiskCreated() { return m_freeSpaceFdiskCreated != 0; }
    virtual void SetFreeSpaceFdiskCreated() { m_freeSpaceFdiskCreated = 1; }
    virtual uint8_t GetFSType() { return m_info.u8(_PARTITION_INFO::kOffFSType); }
    virtual uint32_t GetDiskNumber();
    virtual uint32_t GetDiskBIOSNumber();
    // The disk's number of this entry (0xFFFFFFFF without a disk).
    virtual uint32_t GetPartNumber();
    virtual uint32_t GetVolumeNumber();
    // The usual Unix device number: MBR slot + 1, 5 and up for logical
    // partitions, the GPT entry number; 0 for none.
    virtual uint32_t GetLinuxNumber();
    // Position in the list that holds the entry, free blocks counted.
    virtual uint32_t GetPartRelativeNumber();
    virtual CPartition* GetNextPartition();
    virtual CPartition* GetPrevPartition();
    // Logical sectors per cylinder of the disk; 0 without one.
    virtual uint64_t GetCylinderSize();
    virtual uint32_t GetSectorSize();
    virtual uint64_t GetRelativeSector();
    virtual uint64_t GetEndEx() { return m_entry.lastSector + 1; }
    virtual void SetType(uint8_t type) { m_entry.type = type; }
    virtual void SetSlotNumber(uint8_t slot) {
        m_entry.flags = uint8_t((m_entry.flags & 0x1F) | (slot & 7) << 5);
    }
    // The entry's GPT attributes; computed on first request when the
    // partition was not read from a table.
    virtual uint64_t GetGPTAttributes();
    virtual uint32_t GetGptEntryNumber() { return m_gptEntryNumber; }
    virtual const uint8_t* GetVolumeGptGUID() { return m_gptGuid; }
    virtual const uint8_t* GetVolumeGptTypeGUID() { return m_gptTypeGuid; }
    virtual void SetVolumeGptGUID(const uint8_t* guid);
    virtual void SetVolumeGptTypeGUID(const uint8_t* guid);
    // The entry as the library reported it.
    virtual uint32_t GetInfoEx(PartLayoutEntry* entry);
    // A GPT entry's identity: its PARTITION_INFORMATION_GPT (type, unique
    // GUID, attributes, name) and its number. An entry that leaves the table
    // while its volume moves gets it back from the restart sector.
    static constexpr size_t kGptIdentitySize = 116;
    void GetGptIdentity(uint8_t* out);
    void SetGptIdentity(const uint8_t* in);
    virtual fdisk::IFDiskItem* GetFDiskItem() { return m_pFDiskItem; }
    // Binds the partition to a library item (a reference taken, the old
    // one given back) and, when given, a fresh stored entry.
    // 0x11114 while the volume block is referenced.
    virtual uint32_t SetFDiskItem(fdisk::IFDiskItem* item,
                                  const api::PARTITION_INFORMATION_EX* entry);
    virtual CFileSystem* GetFileSystem() { return m_pFileSystem; }
    // Drive letter in the low byte; 256 when there is none.
    virtual uint16_t GetLetter() { return 256; }
    virtual uint64_t GetStart() { return m_entry.firstSector; }
    virtual uint64_t GetEnd() { return m_entry.lastSector; }
    virtual uint64_t GetSize() { return m_entry.lastSector - m_entry.firstSector + 1; }
    virtual uint64_t GetFSSize();
    virtual uint64_t GetUsedSize();
    virtual uint8_t GetSlotNumber() { return uint8_t(m_entry.flags >> 5); }
    virtual uint8_t GetType() { return m_entry.type; }
    // Sectors; 0 when not known.
    virtual uint32_t GetClusterSize() { return m_info.u32(_PARTITION_INFO::kOffClusterSize); }
    virtual const char* GetLabel() { return m_label; }
    // The six-character column name of a file-system code.
    virtual const char* GetLogFsName(uint8_t code);
    static const char* LogFsName(uint8_t code);
    virtual CExtendedPartition* GetExtendedPartition() { return m_pExtended; }

    // --- types, boot flags and hiding ---
    // 0 or a type of the settings' generic list.
    static bool IsSupported(uint8_t type);
    static bool IsBackupHaven(CPartition* part);
    virtual bool IsSupported();
    virtual bool IsHideEnable();
    // ask: in planning mode the user confirms hiding an active partition.
    virtual uint32_t HidePartition(int ask);
    virtual uint32_t UnHidePartition();
    virtual uint32_t SetActivePartition(unsigned int active);
    virtual uint32_t MakeBootable(int ask);
    virtual uint32_t MakeNotBootable(int ask);
    virtual uint32_t SetGPTAttributes(uint64_t attributes);
    virtual bool IsMBR();
    virtual bool IsGPT();
    // EFI system or Microsoft reserved.
    virtual bool IsGptEfi();
    // Whether no other used partition of the disk has the GPT partition
    // GUID (the own one when null).
    bool IsGptGUIDUnique(const uint8_t* guid, int skipOwn);
    // The Windows system partition: EFI on GPT, a small active NTFS on MBR.
    bool IsMsr();
    // Whether p is this partition (a dynamic volume: or one of its pieces).
    virtual int IsPieceOf(CPartition* p) { return p != nullptr && p == this ? 1 : 0; }
    bool IsAppleBoot();
    bool IsOther();
    bool IsBasicData();
    // The running system's root volume.
    virtual bool IsSystem();

    // --- Windows on the partition (part_windows.cpp) ---
    // Whether the partition's files must be reached through the
    // file-system library: a formatted volume the host has not mounted, or
    // that is locked (or is to be locked) or frozen.
    bool IsVozdRequired(int readOnly, int lock);
    // False when the host has not mounted the partition; otherwise its
    // mount path into `path` (1024 bytes, may be null), ending with "/" for
    // mode 1 and without one for mode 2.
    bool GetMountPathByPart(char* path, int mode);
    // The Windows presence word of the volume (CheckContainWindows),
    // examined once and kept in the physical file-system object's record:
    // the version code when the volume was examined, else 0; 0 without a
    // physical file-system object. *flags (may be null) gets the word.
    uint32_t GetWindowsVersionOffline(uint32_t* flags);
    // The partition whose Windows registry must be corrected when this one
    // is deleted: itself when it holds Windows (or is locked by BitLocker),
    // the boot partition of a Backup Haven; null otherwise.
    CPartition* GetRegCorrectPartOnDelete();
    // The dynamic-volume GUID; empty but for a dynamic volume.
    virtual const uint8_t* GetVolumeDynGUID();
    // After a move or resize of the partition reached the disk (the object
    // holds the new start and size; the old ones in sectors): with the
    // registry option and writes enabled, the Windows installations and
    // boot stores that name its old place are taught the new one.
    void CorrectWindowsAfterMoveResize(uint64_t oldStart, uint64_t oldSize, int registryOption);

    // The lock-hold counter of the physical partition, around log writes.
    void EnableLock();
    void DisableLock();
    // --- the volume block and the file-system library volume ---
    virtual uint32_t CreateVolumeRWBlock(uint32_t mode);
    // One reference to the volume block, made when needed; null and the
    // last error on failure.
    virtual api::IDeviceRWBlock* GetVolumeRWBlockByFlags(uint32_t mode);
    // With lock, the partition is locked first; releasing the reference
    // unlocks it.
    virtual api::IDeviceRWBlock* GetVolumeRWBlock(int readOnly, int lock);
    // Drops the latest reference; the last one destroys the block.
    virtual void ReleaseVolumeRWBlock();
    virtual uint32_t GetVolumeRWBlockRefsNumber() { return uint32_t(m_blockRefs.size()); }
    // The volume block handed out and not yet released, or null.
    api::IDeviceRWBlock* GetHeldVolumeRWBlock();
    // The request-record wipe: the volumes and the extended partition
    // implement it; a bare partition answers 0x10093.
    virtual uint32_t Wipe(_WIPE_PARAMETERS* request);
    // Seconds the wipe would take, from the disk's rates; nothing of the
    // disk is read for the wipe's sectors.
    virtual uint32_t GetWipeEstimationTime(_WIPE_PARAMETERS* request, int64_t* seconds);
    // The common worker: the bitmap (free space only unless whole) and the
    // wiper over the volume block; method 255 takes the patterns. With
    // inside (and not whole), the file system then overwrites its files'
    // tails and free records.
    uint32_t Wipe(bool whole, bool inside, bool trim, int method, uint8_t verifyPercent,
                  uint32_t patternCount, const uint8_t* patterns, const uint32_t* passCounts);
    // The file system's own wipe of file and directory tails, one driver
    // pass per pattern and pass.
    virtual uint32_t WipeEx(uint32_t patternCount, const uint8_t* patterns,
                            const uint32_t* passCounts, int verify);
    // The custom patterns of the request repeated as its group asks; the
    // caller frees both arrays with delete[].
    static uint32_t TranslateWipeExParams(const _WIPE_PARAMETERS* request, uint32_t* count,
                                          uint8_t** patterns, uint32_t** passCounts);
    virtual VOZD::CVOZD* GetVolumeVOZD(uint32_t mode);
    virtual void ReleaseVolumeVOZD();
    // `count` sectors from `sector` of the partition; writes only while
    // direct writes are switched on.
    virtual uint32_t DirectReadWrite(bool read, uint64_t sector, uint32_t count, void* buffer);
    void SetDirectWrite(int on) { m_directWrite = on ? 1 : 0; }
    // The cluster size, the sector of cluster 0, the cluster counts (and,
    // without a driver, the type byte) of the volume.
    virtual uint32_t GetVolumeInfo(uint32_t& partitionType, uint64_t& dataStart,
                                   uint32_t& clusterBytes, uint64_t& totalClusters,
                                   uint64_t& usedClusters);
    // The used-cluster bitmap, one bit per cluster; kept until released.
    virtual uint32_t CreateVolumeBitmap(uint64_t* dataStart, uint8_t** bitmap, uint64_t* bits);
    virtual uint32_t GetVolumeBitmap(uint64_t* dataStart, uint8_t** bitmap, uint64_t* bits);
    virtual void ReleaseVolumeBitmap();
    // --- masks lists of file-level operations (file_masks.cpp) ---
    // One masks list relative to the volume root from the user's exclude,
    // further exclude and include lists; *masks (a new array) only when a
    // mask remains.
    virtual uint32_t GetMasksListForVozd(const char* exclude, const char* additionalExclude,
                                         const char* reserved, int useSystemExcludes, char** masks,
                                         size_t* masksLength, const char* include, int reserved2,
                                         int* hasIncludes);
    virtual uint32_t GetPreheatCopyMasksList(char** masks);
    // The volume's size in sectors without what the exclude lists match
    // (fsCode 0), or the smallest volume of the type fsCode names, of that
    // sector and cluster size (0: the present ones), that holds the rest,
    // into *size; *size stays as the caller set it when there is nothing to
    // leave out or the partition takes no file-level work (copy_estimate.cpp).
    virtual uint32_t GetEstimateMinSize(uint8_t fsCode, uint32_t sectorSize, uint32_t clusterSize,
                                        const char* exclude, const char* additionalExclude,
                                        const char* reserved, int flag, uint64_t* size);
    // Clears the file's clusters in the volume bitmap, so that a copy by
    // used clusters leaves its content behind; the runs cleared go to
    // `cleared` (first cluster, count) when given.
    virtual uint32_t ExcludeFileContentFromBitmap(
        const char* path, int force, std::vector<std::pair<uint64_t, uint64_t>>* cleared = nullptr);
    virtual bool IsFreezeFsSupported();

    // --- locks ---
    enum hotProcessingModes { hpOff = 0, hpVSS = 1, hpOff2 = 2, hpFreeze = 3, hpSnapkeeper = 4 };
    virtual bool IsLockEnable();
    virtual bool IsLockRequired(int write, int strict);
    virtual uint32_t Lock(int write, int force, int);
    virtual uint32_t LockToRead() { return Lock(0, 0, 1); }
    virtual uint32_t LockToWrite(int force, int b) { return Lock(1, force, b); }
    virtual uint32_t LockToWriteEx(int force, int b) { return LockToWrite(force, b); }
    virtual uint32_t UnLock();
    virtual uint32_t UnLockEx();
    virtual uint32_t LockUnLockVHD(int lock, int write, int force);
    // 1 when a lock is needed, cannot be taken now and no acceptable
    // alternative exists.
    uint32_t CheckLock(unsigned int flags) override;
    virtual uint32_t GetHotProcessingMode(hotProcessingModes& mode, int, int, int, unsigned int);
    // An NTFS volume whose log needs replaying answers kErrJournalNotEmpty;
    // the log is never cleared here.
    uint32_t ClearNtfsJournal();
    virtual bool IsVHD();
    virtual bool IsVHD_Physical() { return false; }
    static bool IsVozdMountable(uint8_t code);

    const char* GetMountPath() const { return m_mountPath; }
    // Whether the EFI system partition's root held the restart file when
    // the running build mounted it: 1 yes, 0 no, -1 not known (no build
    // running then, or not mounted, or its volume written since).
    static constexpr const char* kEfiRestartFile = "KZNRST00";
    int RestartFileAtBuild() const;
    void ForgetRestartFileAtBuild() { m_restartFileEpoch = 0; }
    _PARTITION_INFO* GetInfoPtr() { return &m_info; }
    CPartition* GetPhysicalPartition() { return m_pPhysical ? m_pPhysical : this; }
    void SetPhysicalPartition(CPartition* physical) { m_pPhysical = physical; }
    void SetExtendedPartition(CExtendedPartition* ext) { m_pExtended = ext; }
    void SetDisk(CDisk* disk) { m_pDisk = disk; }

    // Geometry of the owning disk; 0 without one.
    uint64_t GetCylinder(uint64_t lba);
    uint8_t GetSide(uint64_t lba);
    uint8_t GetSector(uint64_t lba);
    int GetCHS(uint64_t lba, uint16_t* cylinder, uint8_t* head, uint8_t* sector);

    // Type byte forms (hidden and visible variants).
    static uint8_t GetTypeUnHidden(uint8_t type);
    static uint8_t GetTypeHidden(uint8_t type);
    static bool IsHidden(uint8_t type);

    // -- archive backup and restore --
    // Progress of each runs within [from, to] percent of the operation.
    // A full backup into `archive`, or with `base` an increment on top of
    // it; `partList` is not used. Locks the partition for reading.
    virtual uint32_t Vbf_ArcBackupObj(CArchive* archive, CArchive* base, void* partList, float from,
                                      float to);
    // The file-system-aware fill: the volume's head and every block of
    // clusters holding a used one, with its bitmap. `treeArchive` (null:
    // `archive`) gives the record of the file scan and the index file.
    virtual uint32_t Vbf_ArcFillArchive(CArchive* archive, CArchive* treeArchive, int snapshot,
                                        float from, float to);
    // Every sector of the volume; `absolute`: block starts counted from the
    // disk's start.
    virtual uint32_t Vbf_ArcFillArchive1(CArchive* archive, int absolute, float from, float to);
    virtual uint32_t Vbf_ArcBackupIncrement(CArchive* archive, CArchive* base, float from, float to,
                                            int snapshot);
    virtual uint32_t Vbf_ArcFillArchiveCDP() { return 0; }
    // The files of the directory's verified archives that lie on this
    // partition: NUL-separated paths ended by an empty one (empty when
    // there are none).
    virtual uint32_t GetArchiveLibraryFileList(std::string* list);
    // The child archive's reference from a copy of the disk archive's one,
    // rewritten in place within its length.
    virtual uint32_t Vbf_ArcFormNameFromParent(imgref_* ref);
    static uint32_t Vbf_ArcFormNameFromParent(imgref_* ref, int primary, int extended,
                                              uint32_t diskNumber, uint32_t partNumber,
                                              int shortNames, int vhdForm);
    // 3 (trial backup of 10 samples) for the file systems the fill reads,
    // 2 (ratio table) for the others.
    virtual uint32_t Vbf_GetPredictType();
    // Predicted archive size in bytes; an extended partition sums its
    // logical partitions.
    virtual uint64_t Vbf_ArcPredictBackupObjSizeBytes(uint8_t level, uint32_t type, CArchive* base);
    virtual uint64_t Vbf_ArcGetBackupObjSizeBytes(const _BACKUP_INFO* record);

    // Puts the archive back: through the file system (copy engine) or by
    // sector fill; then the entry, boot record and Windows fix-ups.
    virtual uint32_t Vbf_ArcRestore(CArchive* archive, int throughFs, int adjustWindows, float from,
                                    float to);
    virtual uint32_t Vbf_ArcRestoreFill(CArchive* archive, float from, float to);
    // The block loop of the sector fill. Refuses (0x10003) an archive with
    // a stored block beyond the volume before writing anything; clears the
    // volume's boot sector (or HFS+ volume header) before the first data
    // write and writes the archived one last, after a flush.
    virtual uint32_t Vbf_ArcFillPartition(CArchive* archive, float from, float to);
    virtual uint32_t Vbf_ArcRestoreVozd(CArchive* archive, float from, float to);
    virtual uint32_t OldExcludesCompatibility_ArcExcludeFiles(CArchive* archive);
    virtual uint32_t OldExcludesCompatibility_ExcludeSelectedFilesFromFS(
        const std::vector<std::string>& paths);
    // The identifier (low and high words, both required) of the sector
    // archive behind the partition's disk, and with `header` its part's
    // header. A disk of this system is never backed by an archive: the
    // outputs stay as they are and the answer is 0 once the checks pass.
    virtual uint32_t VHD_GetArcVbfGuid(uint32_t* low, uint32_t* high, IMGHDR* header = nullptr);
    // After a restore onto a disk of MBR slots: hidden as archived (or as
    // the settings ask of primary partitions), and bootable when it was or,
    // with `windowsBoot`, when it holds a Windows boot store, unless another
    // partition than a Backup Haven one is active. Commits when changed.
    uint32_t ArcRestoreTableFlags(uint64_t archivedFlags, bool windowsBoot);
    // -- end archive --

    // -- folder deletion --
    // Removes the request's folder with everything in it, on the host's
    // mount or through the volume's file-system library. Refuses the
    // volume's root and the engine's own folders; links are removed, never
    // followed, and no walk crosses into another mount. The first failed
    // removal is the result (the walk goes on past it). 0 and nothing done
    // in virtual mode.
    virtual uint32_t Vbf_ArcDeleteFolder(const _DELETE_FOLDER* request);
    // -- end folder deletion --

protected:
    explicit CPartition(int kind);
    // The records' file-system size after a resize; the maximum-size field
    // not below the old size.
    void RecordNewFsSize(uint64_t entrySize, uint64_t fsSize, uint64_t oldSize);
    // CHS triples of the entry from its first and last sectors.
    void UpdateEntryChs();
    void UnLockSystem();
    // Steps of GetInfo that recompute the cached record.
    uint32_t FillInfo(CDisk* disk, int flags);
    // The record's smallest allowed size as its file system gave it: the
    // information step writes the aligned minimum over that field, and
    // aligning that again would grow it by a cylinder at every refresh of
    // a partition that does not start on one.
    uint64_t RecordMinSize() const;
    // The slot of the retained MBR that mirrors this GPT entry (the one
    // ending where it ends): slot, boot flag and type byte from it.
    void FindRetainedSlot(CDisk* disk, uint64_t endByte);

    char m_label[259] = {};
    char m_mountPath[512] = {};
    _PARTITION_INFO m_info{};
    tag_Partition m_entry{};
    uint32_t m_lockCount = 0;
    uint32_t m_writeLock = 0;
    // Raised by EnableLock on the physical partition.
    int32_t m_lockEnableCounter = 0;
    uint32_t m_frozen = 0;
    uint32_t m_forceDismount = 0;
    uint32_t m_excludeFromCommit = 0;
    bool m_slotKept = false;
    uint16_t m_lockedLetter = 0;
    uint16_t m_storedLetter = 0;
    uint32_t m_bitlocker[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    std::vector<std::array<uint8_t, 16>> m_bitlockerProtectors;
    CDisk* m_pDisk = nullptr;
    CExtendedPartition* m_pExtended = nullptr;
    CPartition* m_pPhysical = nullptr;
    uint64_t m_gptAttributes = ~uint64_t{0};
    uint32_t m_gptEntryNumber = 0xFFFFFFFF;
    uint8_t m_gptTypeGuid[16] = {};
    uint8_t m_gptGuid[16] = {};
    uint32_t m_backupHaven = 0;
    uint32_t m_freeSpaceFdiskCreated = 0;
    uint32_t m_fsChkNeeded = 1;
    uint32_t m_fsDirty = 0;
    uint16_t m_ntfsVersion = 0;
    int m_restartFileSeen = -1;
    uint64_t m_restartFileEpoch = 0;
    // The disk's sectors per track when the entry was made: a logical
    // partition's start inside its extended boot record.
    uint32_t m_diskSectorsPerTrack = 0;
    // The minimum the information step last wrote, and the field's value
    // it replaced.
    uint64_t m_minSizeShown = ~uint64_t{0};
    uint64_t m_minSizeGiven = 0;
    PartLayoutEntry m_layoutEntry{};
    void* m_lockHandle = nullptr;
    api::IDeviceRWBlock* m_pVolumeRWBlock = nullptr;
    uint32_t m_volumeBlockMode = 0;
    std::vector<uint32_t> m_blockRefs;
    VOZD::CVOZD* m_pVozd = nullptr;
    uint32_t m_vozdRefs = 0;
    uint32_t m_vozdError = 0;  // the library's code of the last failed mount
    uint32_t m_directWrite = 1;
    std::vector<uint8_t> m_volumeBitmap;  // 8-byte header, then the bits
    CFileSystem* m_pFileSystem = nullptr;
    CoreStorageDescription m_coreStorage{};
    uint32_t m_hotPatState = 0xFFFFFFFF;
    fdisk::IFDiskItem* m_pFDiskItem = nullptr;
};
