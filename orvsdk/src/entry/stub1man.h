// The engine manager: the object acts are addressed to, the settings record
// and the start parameters the engine keeps, and the process-wide engine
// state the rest of the engine reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/api/result_codes.h"
#include "macxio/model_layers.h"
#include "stub1/act_records.h"
#include "stub1/base_obj.h"
#include "stub1/model_root.h"
#include "zodure/layout_ini.h"

class ImageRWBlock;

class CArcList;
class CArchive;
struct imgref_;
namespace Logger {
class CMailLogger;
}
class CComputer;
namespace base {
struct Guid;
}
class CDisk;
class CLogFile;
struct _PROGRESS_OPERATION_LIST;
struct _STUBACTION;
struct _StubZuvObj;
struct _GUID;
struct _ZuvNotificationObj;
struct _ZuvReportingObj;
struct _STUB_FILE_INFO;
struct _VIRTUAL_DRIVES_ARCHIVE_SELECTOR;
struct _VIRTUAL_DRIVE_INFO;
struct _VIRTUAL_DRIVE_BASIC_INFO;
template <class T>
class PtrsList;
namespace BadBlockMap {
class CBadBlockMaps;
}
class CPartition;
namespace api {
class IDeviceRWBlock;
}
namespace FB {
class IFileBackup;
class IPropertyBag;
struct FB_ARCH_INFO;
struct FB_ARCH_INFOHOLDER;
}  // namespace FB
namespace fdisk {
class IFDiskItem;
class IFDiskManager;
}  // namespace fdisk

class CStubMan : public CModelRoot {
public:
    // The first manager: 0x11000 in *result when one exists already, and
    // the object is then to be discarded. Its model reaches the layers
    // around it through `layers` (none when null).
    CStubMan(uint32_t flags, uint32_t* result, IModelLayers* layers = nullptr);
    // A step after `previous`, its model a copy of the previous step's,
    // on the same layers.
    CStubMan(CStubMan& previous, uint32_t* result);
    ~CStubMan() override;

    // The steps: acts 258 to 261 and 529.
    uint32_t OpenStep(void** out);
    uint32_t CloseStep(void** out);
    uint32_t GetPrevMan(void** out);
    uint32_t GetNextMan(void** out);
    uint32_t ValidateSteps() { return 0; }
    CStubMan* GetFirstMan();
    CStubMan* GetLastMan();

    // The first manager's model, built again from its disks.
    uint32_t RebuildComputer(bool quiet);
    void DestroyComputer();
    uint32_t InitBadBlockMaps();
    void FreeBadBlockMaps();
    uint32_t UnThrottleDisks();
    // Flushes the action log, then (when that worked) the other logs.
    static uint32_t FlushLogs();

    CStubMan* GetPrevMan() const { return m_pPrevMan; }
    CStubMan* GetNextMan() const { return m_pNextMan; }
    CModelRoot* GetPrevRoot() const override { return m_pPrevMan; }

    // Partitioning-style and slot acts.
    virtual uint32_t GetPrimarySlots(void* record, size_t length, _STUBACTION* pending);
    virtual uint32_t SetPrimarySlots(void* record, size_t length, _STUBACTION* pending);
    virtual uint32_t ConvertDynamicToBasic(void* record, size_t length, _STUBACTION* pending);
    virtual uint32_t ConvertMbrToGpt(void* record, size_t length, _STUBACTION* pending);
    virtual uint32_t ConvertGptToMbr(void* record, size_t length, _STUBACTION* pending,
                                     bool keepGpt);
    virtual uint32_t ConvertGptToRetainedGpt(void* record, size_t length, _STUBACTION* pending);
    virtual uint32_t SubstituteMbr(void* record, size_t length, _STUBACTION* pending);
    virtual uint32_t DeleteAllPartitions(void* record, size_t length, _STUBACTION* pending);

    // The per-act operations. Those of later issues answer 0x100A4.
    uint32_t CopyDisk(void* record, size_t length, _STUBACTION* pending);
    uint32_t OnlineDisk(void* record, size_t length, _STUBACTION* pending);
    uint32_t FsaOemDisk(void* record, size_t length, _STUBACTION* pending);
    uint32_t UpdateMBR(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetAddressInfo(void* record, size_t length, _STUBACTION* pending);
    uint32_t PreserveMBR(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetDiskHandle(void* record, size_t length, _STUBACTION* pending);
    uint32_t ThrottleDisk(void* record, size_t length, _STUBACTION* pending);
    uint32_t CheckDiskCopy(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetSetDiskLayout(void* record, size_t length, _STUBACTION* pending, bool read);
    uint32_t MigrateDisk(void* record, size_t length, _STUBACTION* pending);
    uint32_t CorrectDiskGptEfiBootMigrate(void* record, size_t length, _STUBACTION* pending);
    uint32_t TestDiskCopy(void* record, size_t length, _STUBACTION* pending);
    uint32_t CorrectDiskGptEfiNvramBootSet(void* record, size_t length, _STUBACTION* pending);
    uint32_t CopyDiskEx(void* record, size_t length, _STUBACTION* pending);
    uint32_t CopyDiskGetMinMaxTargetSize(void* record, size_t length, _STUBACTION* pending);
    uint32_t CopyDiskExtents(void* record, size_t length, _STUBACTION* pending);
    uint32_t CorrectDiskGptEfiNvramBootAdd(void* record, size_t length, _STUBACTION* pending);
    uint32_t CopyDiskEstimateExclude(void* record, size_t length, _STUBACTION* pending);
    uint32_t ImportLdmGroups(void* record, size_t length, _STUBACTION* pending);
    uint32_t CheckDiskLayout(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetDiskSmartInfo(void* record, size_t length, _STUBACTION* pending);
    uint32_t PartSetLabel(void* record, size_t length, _STUBACTION* pending);
    uint32_t UpdateNtfsBoot(void* record, size_t length, _STUBACTION* pending);
    uint32_t DeletePartition(void* record, size_t length, _STUBACTION* pending);
    uint32_t SetPartitionFlags(void* record, size_t length, _STUBACTION* pending);
    uint32_t CopyPartitionToZip(void* record, size_t length, _STUBACTION* pending);
    uint32_t CopyPartition(void* record, size_t length, _STUBACTION* pending);
    uint32_t CheckPartCopy(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetPartWinVersionFlags(void* record, size_t length, _STUBACTION* pending);
    uint32_t Mount(void* record, size_t length, _STUBACTION* pending);
    uint32_t MakePartitionPrimaryLogical(void* record, size_t length, _STUBACTION* pending,
                                         bool primary);
    uint32_t PartSetSerial(void* record, size_t length, _STUBACTION* pending);
    uint32_t UndeletePartition(void* record, size_t length, _STUBACTION* pending);
    uint32_t FindDeletedPartition(void* record, size_t length, _STUBACTION* pending);
    uint32_t CheckFS(void* record, size_t length, _STUBACTION* pending);
    uint32_t TestSurface(void* record, size_t length, _STUBACTION* pending);
    uint32_t PartSetType(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetPartIndex(void* record, size_t length, _STUBACTION* pending);
    uint32_t AlignPartitionToGeometry(void* record, size_t length, _STUBACTION* pending);
    uint32_t EstimateMinPartSizeWithExcludes(void* record, size_t length, _STUBACTION* pending);
    uint32_t DumpFS(void* record, size_t length, _STUBACTION* pending);
    uint32_t EstimateMinPartSize(void* record, size_t length, _STUBACTION* pending);
    uint32_t SplitPartition(void* record, size_t length, _STUBACTION* pending, bool trial);
    uint32_t UnlockBitlockerPartition(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetNewFsLimits(void* record, size_t length, _STUBACTION* pending);
    uint32_t FindBitlockerExternalKeyFile(void* record, size_t length, _STUBACTION* pending);
    uint32_t Wipe(void* record, size_t length, _STUBACTION* pending);
    uint32_t MergePartitions(void* record, size_t length, _STUBACTION* pending);
    uint32_t FixFS(void* record, size_t length, _STUBACTION* pending);
    uint32_t InstallNewOs(void* record, size_t length, _STUBACTION* pending);
    uint32_t MakeP2Changes(void* record, size_t length, _STUBACTION* pending, bool physical);
    uint32_t QueryVolumePartitions(void* record, size_t length, _STUBACTION* pending);
    uint32_t QueryPartDependences(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetVssWriters(void* record, size_t length, _STUBACTION* pending);
    uint32_t CreateCoreStorageLogicalVolume(void* record, size_t length, _STUBACTION* pending);
    uint32_t Vbf_IsThereBH(void* record, size_t length, _STUBACTION* pending);
    uint32_t Vbf_DeleteBH(void* record, size_t length, _STUBACTION* pending);
    uint32_t Vbf_UpdateArcPathInDB(void* record, size_t length, _STUBACTION* pending);
    uint32_t SearchAddArchivesToDB(void* record, size_t length, _STUBACTION* pending);
    uint32_t Vbf_ClearArchiveDB(void* record, size_t length, _STUBACTION* pending);
    // Virtual drives (vhd_acts.cpp).
    uint32_t CreateVHD(void* record, bool connect, _STUBACTION* pending, bool reinit,
                       bool askOnFat);
    uint32_t DisconnectVHD(void* record, bool releaseNow, CComputer* computer, _STUBACTION* pending,
                           bool reinit);
    uint32_t DisconnectVHD(CDisk* disk, bool releaseNow, CComputer* computer);
    uint32_t DisconnectVHDs(CDisk** disks, size_t count);
    uint32_t ConnectVHDs(void* record, size_t length, CComputer* computer, _STUBACTION* pending,
                         bool reinit);
    uint32_t stubConnectVHD(size_t count, api::IDeviceRWBlock** blocks, CComputer* computer);
    uint32_t stubDisconnectVHD(api::IDeviceRWBlock* block, bool releaseNow, bool keepInLaterSteps,
                               CComputer* computer);
    uint32_t stubDisconnectVHDs(size_t count, api::IDeviceRWBlock** blocks, bool keepInLaterSteps,
                                CComputer* computer);
    // The external block of the first connected drive the locator names,
    // with its image; null when none does.
    api::IDeviceRWBlock* SearchRWBlockByLocator(const _VIRTUAL_DRIVE_LOCATOR* locator,
                                                ImageRWBlock** image);
    static uint32_t OpenImageRWBlockByLocator(const _VIRTUAL_DRIVE_LOCATOR* locator,
                                              uint32_t openMode, uint32_t levels,
                                              const char* password, size_t passwordLength,
                                              ImageRWBlock** out);
    static uint32_t CopyAllocatedData(ImageRWBlock* source, ImageRWBlock* target);
    uint32_t CheckVHD(void* record, void* log);
    static uint32_t GetVHDLimits(uint32_t format, uint64_t* minimum, uint64_t* maximum);
    // Acts 378 and 379: a locator to its address text and back.
    uint32_t DriveLocatorToAddress(void* record, size_t length);
    uint32_t DriveLocatorFromAddress(void* record, size_t length);
    uint32_t DisconnectVHD(void* record, size_t length, _STUBACTION* pending);
    uint32_t ConnectVHDs(void* record, size_t length, _STUBACTION* pending);
    uint32_t DeleteVHDPrepare(void* record, size_t length, _STUBACTION* pending);
    // Acts 358 and 361: testOnly builds the configuration without saving it.
    uint32_t CreateVMConfig(void* record, size_t length, int testOnly, int flags);
    uint32_t GetVHDCapacity(void* record, size_t length, _STUBACTION* pending);
    uint32_t CopyVHD(void* record, size_t length, _STUBACTION* pending);
    uint32_t ConvertVHD(void* record, size_t length, _STUBACTION* pending);
    uint32_t MergeVHD(void* record, size_t length, _STUBACTION* pending);
    uint32_t MakeIncrement(void* record, size_t length, _STUBACTION* pending);
    // With a list no data moves: the sources that would be copied and can
    // be hot-processed are appended to it, each once. The log goes to the
    // increment copy.
    uint32_t MakeIncrement(void* record, size_t length, _STUBACTION* pending,
                           std::vector<CPartition*>* collect, CLogFile* log);
    uint32_t MakeIncrementCDP(void* record, size_t length, _STUBACTION* pending);
    uint32_t BuildPCHandle(void* record);
    // Act 296: the pending operations written as an operation script.
    uint32_t GenerateScript(void* record, size_t length);
    // The password-field cipher in place in a 4096-byte text field: 1
    // when the text was carried through, 0 when refused (the text is then
    // unchanged). The long form carries up to 2037, the short form up to
    // 13 bytes of 7-bit text.
    static uint32_t EncryptDecryptPasswordEx(bool encrypt, void* record);
    static uint32_t EncryptDecryptPassword(bool encrypt, void* record);
    // -- sector archives: dispatcher and handles --
    // Acts 272 to 347 that ActCodes sends here: the small ones answered in
    // place, the others handed to their handlers. Handles and block values
    // in records are looked up in the engine's tables, never followed.
    uint32_t Vbf_ActArc(int32_t code, void* record, size_t length, _STUBACTION* pending);
    // Act 278 (open mode 1): the archive a get-handle record names, opened
    // through the list; its handle, password and credentials go back into
    // the record.
    uint32_t Vbf_ArcGetHandle(void* record, size_t length, _STUBACTION* pending, int openMode);
    // The archive of the list that an image reference names, opened when
    // needed: null with the manager's last error when none is found or it
    // cannot be opened (0x10060 no reference, 0x10005 a host that is not
    // valid, 0x10022 no list).
    CArchive* Vbf_ArcGetHandle(CPartition* host, const imgref_* ref, const char* password,
                               const _NetCredentials* credentials, int openMode);
    CArchive* Vbf_ArcGetHandle(const ObjID_tag* holder, const imgref_* ref, const char* password,
                               const _NetCredentials* credentials, int openMode);
    // Act 324: closes the files of the archive a get-handle record names;
    // the archive stays in the list.
    uint32_t Vbf_ArcCloseFile(void* record, size_t length);
    // The parent of an increment, opened through the list; null with the
    // manager's last error (0 when there simply is none).
    CArchive* Vbf_ArcGetParent(CArchive* archive);
    CArchive* Vbf_ArcGetParent(const char* fileName);
    uint32_t Vbf_ArcGetChildrenNumber(CArchive* archive, uint32_t* count);
    // A new[] array of the children (the archives stay the list's).
    uint32_t Vbf_ArcGetChildren(CArchive* archive, CArchive*** children, uint32_t* count, int mode);
    // Every partition archive of the chain, grouped by disk index in
    // ascending order, each group by partition start: a new[] array.
    uint32_t Vbf_ArcGetChildrenEx(CArchive* archive, CArchive*** children, uint32_t* count);
    // The number of disk groups of a chain; indexes at or above it are
    // refused.
    static constexpr size_t kArcChainDisks = 127;
    // Walks the chain below `archive`: partition and extended archives go
    // to the list of their disk index (made on first use, not owning),
    // `seen` keeps every archive visited.
    uint32_t Vbf_ArcCollectPartitions(CArchive* archive, PtrsList<CArchive>** lists,
                                      PtrsList<CArchive>* seen);
    // The archive a record names by its image reference (bounded by the
    // record), with the record's password and credentials: the list opens
    // it, and when its file is not where the reference says the caller is
    // asked for it once. 0x12005 for a reference to a disc that must be
    // inserted again.
    uint32_t ArcOpenRecordArchive(const void* record, size_t length, size_t refOffset,
                                  size_t passwordOffset, size_t credentialsOffset, CArchive** out);
    // Act 337.
    uint32_t Vbf_ArcQueryPartDependences(void* record, size_t length);
    // Act 294: an archive, or every partition archive of its chain.
    uint32_t Vbf_ArcCheckIntegrity(void* record, size_t length, _STUBACTION* pending);
    // -- end dispatcher and handles --
    // -- sector archives: backup --
    // Act 274: a disk, partition or volume into a new sector archive, full
    // or as an increment. In virtual mode it checks and rewrites the queued
    // copy only. An archive it replaces stays whole until the new one is.
    // `parts` (null-ended, may be null) limits a disk source's partitions.
    uint32_t Vbf_ArcBackup(void* record, size_t length, _STUBACTION* pending, CPartition** parts);
    // Act 297: the predicted archive size, written into the record.
    uint32_t Vbf_ArcPredictArchiveSize(void* record, size_t length);
    // 0, or 0x1102E when the archive file would lie on what it backs up.
    uint32_t Vbf_ArcCheckBackupToItself(const _BACKUP_INFO* record, int unused);
    // Several objects burnt as one disc set; clearing it restarts the disc
    // count.
    static void Vbf_SetArcBackupComplex(int on);
    static int m_VbfArcBackupComplex;
    // The largest file the partition's file system holds.
    virtual uint64_t GetMaxFileSizeBytes(CPartition* part, const char* unused);
    // -- end backup --
    // -- sector archives: restore --
    // Act 272: a partition, disk or complex archive written back onto the
    // model, as is or to a new place. In planning the queued copy of the
    // record is rewritten to name the archive by its reference.
    uint32_t Vbf_ArcRestore(void* record, size_t length, _STUBACTION* pending);
    // The object form: `target` (a disk or partition, or null for an as-is
    // or complex restore) from `archive`, whose remembered record (or
    // `info` when given) says how. Interactive calls in planning may ask
    // the caller about a missing disk or a changed layout.
    uint32_t Vbf_ArcRestore(CBaseObj* target, CArchive* archive, const _RESTORE_INFO* info,
                            int interactive);
    // Act 273: whether act 272 with this record would succeed, answered by
    // a planning run of its own that asks nothing and changes nothing.
    uint32_t Vbf_ArcCheckRestore(void* record, size_t length);
    // Every part of a complex archive onto the disks it came from; checkOnly
    // locks and compares without writing.
    uint32_t Vbf_ArcRestoreComplex(CArchive* archive, int checkOnly);
    // 0, 0x1102C (the target holds the archive) or 0x11043 (the target is
    // the Backup Haven); *holder (when given) gets the partition holding
    // the archive, null when none does.
    uint32_t Vbf_ArcCheckRestoreToItself(CBaseObj* target, CArchive* archive, CPartition** holder);
    // The disk the archive was taken from: *found (when given) tells whether
    // it was found by its identity; `candidates` may offer empty disks.
    uint32_t Vbf_ArcAsIsGetDisk(CArchive* archive, CDisk** disk, int* found,
                                const std::vector<CDisk*>* candidates);
    // The object at the archived partition's place on `disk`; *match tells
    // whether it is free space or the archived partition unchanged.
    uint32_t Vbf_ArcAsIsGetPart(CArchive* archive, CDisk* disk, CBaseObj** part, int* match,
                                const _GET_ARCHIVE_INFO* info);
    // The partition part of the object form: in place, over a partition
    // that gives way, or into free space.
    uint32_t RestorePartitionFromArchive(CPartition* target, CArchive* archive);
    // -- end restore --
    // -- sector archives: merge, rearrange and deletion --
    // Act 281: a new archive whose header refers to the named archives (no
    // sector data is copied); the directory learns that they belong to it.
    uint32_t Vbf_ArcMerge(void* record, size_t length, _STUBACTION* pending);
    // Act 318, for callers inside the engine: a `_REARRANGE_ARCHIVE_INFO`.
    // The archive is rewritten block by block with the options of the
    // backup record, or only its new size predicted.
    uint32_t Vbf_ArcRearrange(void* record);
    // Act 312: a file-level backup archive through its own layer, else a
    // sector archive; the freed space is told to the partition that held it.
    uint32_t Vbf_ArcDeleteArchive(void* record, size_t length, _STUBACTION* pending);
    // Closes the archive with that identifier (else of that file name) and
    // the archives the directory says belong to it, and drops them from
    // the list of open archives.
    uint32_t Vbf_ArcDeleteFromList(uint64_t archiveGuid, const char* fileName);
    // Act 546: the marker file that makes a folder a snapshot storage.
    uint32_t Vbf_RegisterDBHStorage(void* record, size_t length, _STUBACTION* pending);
    // The file-level backup layer's part in a delete. GetFBInfo: 0 and
    // *info (an FB::FB_ARCH_INFO, freed with FB::FreeFBArchInfo) when
    // `name` is one of its backups, 0x10036 for a wrong or missing
    // password, any other code for a name it does not know. The password
    // is its own argument and never part of the name.
    uint32_t GetFBInfo(const char* name, const char* password, void** info);
    // Deletes the stored backup an FB::FB_ARCH_INFO describes; `length`
    // must be 8 (else kFbInvalidArg).
    uint32_t DoFileDelete(void* info, uint32_t length);
    // -- end merge, rearrange and deletion --
    // -- sector archives: volume files --
    // Act 345: a folder of a partition with all it holds, and on request
    // the directory rows of the archives stored under it.
    uint32_t Vbf_ArcDeleteFolder(void* record, size_t length, _STUBACTION* pending);
    // -- end volume files --
    // -- sector archives: images and increments --
    uint32_t MakeIncrementalBackup(void* record, size_t length, _STUBACTION* pending);
    uint32_t AllowIncrementalBackup(void* record, size_t length, _STUBACTION* pending);
    // -- end images and increments --
    uint32_t ApplyStepEx(int withReboot);
    uint32_t MovePartition(void* record, size_t length, _STUBACTION* pending);
    uint32_t CheckMovePartition(void* record, size_t length, _STUBACTION* pending);
    uint32_t CreatePartition(void* record, size_t length, _STUBACTION* pending);
    uint32_t FormatPartition(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetDefaultFormatInfo(void* record, size_t length, _STUBACTION* pending);
    uint32_t DefragmentPartition(void* record, size_t length, _STUBACTION* pending);
    uint32_t ConvertPartition(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetDefaultConvertInfo(void* record, size_t length, _STUBACTION* pending);
    uint32_t CorrectBootRecord(void* record, size_t length, _STUBACTION* pending);
    uint32_t SetSwitcherMode(void* record, size_t length, _STUBACTION* pending);
    uint32_t WipeTrim(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetNeighbourPartition(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetWipeParameters(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetWipeEstimationTime(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetArchiveDirectory(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetBadBlockMaps(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetMailLog(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetActsFeatures(void* record, size_t length, _STUBACTION* pending);
    uint32_t CompactMFT(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetVolumeClustersMap(void* record, size_t length, _STUBACTION* pending);
    uint32_t CorrectBootIni(void* record, size_t length, _STUBACTION* pending);
    uint32_t CorrectBCD(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetRedistributeInfo(void* record, size_t length, _STUBACTION* pending);
    uint32_t RedistributePartitions(void* record, size_t length, _STUBACTION* pending);
    uint32_t TruncateLog(void* record, size_t length, _STUBACTION* pending);
    uint32_t DedupBaseManage(void* record, size_t length, _STUBACTION* pending, int rebuild);
    uint32_t CreateCustomList(void* record, size_t length, _STUBACTION* pending);
    uint32_t GetCustomList(void* record, size_t length, _STUBACTION* pending);
    // Acts 560 to 566: property bags, file-level backup and restore, what
    // a stored backup holds or the backup as a block device, and their
    // release.
    uint32_t ActFBCodes(int32_t code, void* record, size_t length);
    // Act 561 and 562: a property-bag stream (or, in a step, 8 bytes
    // holding a bag) run as a backup or a restore; 0 in virtual mode.
    uint32_t DoFileBackup(void* record, size_t length);
    uint32_t DoFileRestore(void* record, size_t length);
    // Act 563: fills the holder as its flags ask.
    uint32_t GetFBInfo(FB::FB_ARCH_INFOHOLDER* holder);
    // A backup by the bag's archive path (8): created or opened for a run,
    // with a progress sink over the current operation.
    static uint32_t GetBackupInstance(bool create, FB::IPropertyBag* bag, FB::IFileBackup** out);
    // The engine's Open (open set) or Create of `path`, the bag copied into
    // the engine's settings first; kFbPasswordProtected still hands out
    // the backup. Other failures hand the engine's log to the caller
    // (question 278) when a bag was given.
    static uint32_t GetBackupInstanceByName(bool open, bool attachProgress, const char* path,
                                            FB::IPropertyBag* bag, FB::IFileBackup** out);
    // What the backup holds, registered in the archive directory when it
    // has an archive id; *out is the caller's (FB::FreeFBArchInfo).
    static uint32_t GetGeneralFBInfo(FB::IFileBackup* backup, FB::FB_ARCH_INFO** out);
    // The backup as a one-sector block device (FB::CFBRWBlock).
    static uint32_t CreateFBRWBlock(FB::IFileBackup* backup, api::IDeviceRWBlock** out);
    // A new bag loaded from a binary bag stream; one reference for the
    // caller, none on failure.
    static uint32_t GetPropertyBagFromStream(const void* record, size_t length,
                                             FB::IPropertyBag** out);
    // A stored act 561 or 562 whose copy holds a bag: the copy becomes the
    // bag's stream, so that the apply runs it later.
    static uint32_t SerializeFBInfo(_STUBACTION* pending);
    // The script text of a file-level backup or restore record (a property
    // bag), newly allocated with malloc for the caller to free. 0x10060 for
    // no out pointer; a record the bag reader cannot read gives its result
    // and leaves the out pointer null.
    static uint32_t GetFBParamsForScript(const void* record, size_t length, char** text);
    uint32_t ISO_ExtractIso(void* record, size_t length);
    uint32_t BM_Act_InstallBM(void* record, size_t length, _STUBACTION* pending);
    uint32_t BM_Act_UnInstallBM(void* record, size_t length);
    uint32_t BM_Act_BMOptions(void* record, size_t length, int set);
    uint32_t VSR_Act_PrepareFiles(void* record, size_t length, _STUBACTION* pending);
    uint32_t VSR_Act_InstallFiles(void* record, size_t length, _STUBACTION* pending);
    uint32_t VSR_Act_RestoreFiles(void* record, size_t length, _STUBACTION* pending);
    uint32_t VSR_Act_InstallConfigBM(void* record, size_t length, _STUBACTION* pending);
    uint32_t VSR_Act_InstallRecoveryResource(void* record, size_t length, _STUBACTION* pending);
    uint32_t VSR_Act_GetEnvSize(void* record, size_t length);
    uint32_t VSR_Act_IsEnvInstalled(void* record, size_t length);
    // -- virtual-drive archives: backup and increment --
    uint32_t VD_Backup(void* record, size_t length, _STUBACTION* pending,
                       _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** selectorOut, const char* jobName,
                       const void* archiveKey, CLogFile* log,
                       PtrsList<_VIRTUAL_DRIVE_INFO>* templates, bool addToArchiveDb,
                       bool excludeArchivePaths, bool writeIndex, bool flag4, bool flag5,
                       bool hyperV, bool flag7, const uint8_t* machineGuid,
                       PtrsList<_VIRTUAL_DRIVE_BASIC_INFO>* basicInfos);
    uint32_t VD_BackupHv(void* record, size_t length, _STUBACTION* pending);
    uint32_t VD_BackupHvIncrement(void* record, size_t length, _STUBACTION* pending);
    uint32_t VD_RestoreHv(void* record, size_t length, _STUBACTION* pending);
    uint32_t VD_BackupVss(void* record, size_t length, _STUBACTION* pending);
    uint32_t VD_BackupJdb(void* record, size_t length, _STUBACTION* pending);
    uint32_t VD_BackupIncrement(void* record, size_t length, _STUBACTION* pending,
                                _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** selectorOut, const char* jobName,
                                const void* archiveKey, unsigned index, CLogFile* log,
                                bool addToArchiveDb, bool excludeArchivePaths,
                                PtrsList<CDisk>* disks, bool keepDeviceNames);
    // -- end backup and increment --
    // -- virtual-drive archives: restore --
    uint32_t VD_Restore(void* record, size_t length, _STUBACTION* pending);
    uint32_t VD_RestoreGetChangedDisksNumber(void* record, size_t length);
    uint32_t VD_RestoreGetChangedPartsNumber(void* record, size_t length);
    // -- end restore --
    // -- virtual-drive archives: queries --
    uint32_t VD_QueryHvMachines(void* record, size_t length, int report);
    uint32_t VD_QueryHvMachineSnapshots(void* record, size_t length);
    uint32_t VD_GetArcInfo(void* record, size_t length);
    uint32_t VD_GetArcDiskInfo(void* record, size_t length);
    uint32_t VD_GetArcPartInfo(void* record, size_t length);
    uint32_t VD_QueryArcVolumeParts(void* record, size_t length);
    uint32_t VD_QueryArcPartDependences(void* record, size_t length);
    uint32_t VD_GetArcTree(void* record, size_t length);
    uint32_t VD_GetArcVolumeRWBlock(void* record, size_t length, int get, int flags);
    uint32_t VD_GetArcItemSourceObject(void* record, size_t length);
    // -- end queries --
    // -- virtual-drive archives: chain management --
    uint32_t VD_DeleteMergeArc(void* record, size_t length, int remove);
    uint32_t VD_PinArc(void* record, size_t length);
    uint32_t VD_ChangeArcLabel(void* record, size_t length);
    uint32_t VD_AddArcToArchiveDB(void* record, size_t length);
    uint32_t VD_DeleteArcFromArchiveDB(void* record, size_t length);
    uint32_t VD_CheckArcIntegrity(void* record, size_t length);
    uint32_t VD_CreateArcIndex(void* record, size_t length);
    uint32_t VD_MountArcPart(void* record, size_t length);
    // -- end chain management --
    // -- virtual-drive archives: export, burn, boot test, conversion --
    uint32_t VD_ExportArc(void* record, size_t length,
                          _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** selectorOut, const char* name);
    uint32_t VD_CreateArcBootTest(void* record, size_t length);
    uint32_t VD_ConvertArcToVM(void* record, size_t length);
    // -- end export, burn, boot test, conversion --
    // -- job acts (job/job_stub1*.cpp) --
    // With a caller's log (the job import) no section is framed.
    uint32_t JOB_Job_CreateUpdate(void* record, size_t length, CLogFile* log = nullptr);
    uint32_t JOB_Job_Do(void* record, size_t length);
    uint32_t JOB_Job_RunNow(void* record, size_t length);
    // Served by stubAct itself, without an engine object.
    static uint32_t JOB_Job_PrepareRun(void* record, size_t length);
    uint32_t JOB_Job_Query(void* record, size_t length);
    uint32_t JOB_Job_DeleteQuery(void* record, size_t length);
    uint32_t JOB_Job_ImportExportQuery(void* record, size_t length, int import);
    uint32_t JOB_Job_GetDbState(void* record, size_t length);
    uint32_t JOB_JobHistory_Query(void* record, size_t length);
    uint32_t JOB_JobHistory_DeleteQuery(void* record, size_t length);
    // The act passes no log and no time limit; the backup-set retention its
    // log and its start time.
    uint32_t JOB_JobHistory_VerifyQuery(void* record, size_t length, CLogFile* log = nullptr,
                                        uint64_t timeLimit = ~uint64_t(0));
    uint32_t JOB_JobHistory_ImportArchives(void* record, size_t length, int wholeChain);
    uint32_t JOB_JobUnc_CreateUpdate(void* record, size_t length, CLogFile* log = nullptr);
    uint32_t JOB_JobUnc_Query(void* record, size_t length);
    uint32_t JOB_JobUnc_DeleteQuery(void* record, size_t length);
    uint32_t JOB_JobUnc_Validate(void* record, size_t length);
    uint32_t JOB_JobUnc_GetDependences(void* record, size_t length);
    static uint32_t JOB_Job_GetDbDir(void* buffer, size_t size);
    uint32_t JOB_Job_ValidateDir(void* record, size_t length);
    uint32_t JOB_JobReport_Query(void* record, size_t length);
    uint32_t JOB_JobReport_DeleteQuery(void* record, size_t length);
    uint32_t JOB_JobReport_ImportExportQuery(void* record, size_t length, int import);
    uint32_t JOB_JobReport_GenerateQuery(void* record, size_t length);
    // Not an act: the wipe calls it when it ends, to leave its report.
    uint32_t JOB_JobReport_Create(int32_t code, const void* request, uint64_t startTime,
                                  uint64_t endTime, uint32_t result, const void* report);
    // Set only while the operation of a job run executes.
    static bool m_DoJob;
    // -- notification and report acts (zuv/zuv_stub1.cpp) --
    uint32_t ZUV_SetAccount(void* record, size_t length, uint8_t account, CLogFile* log = nullptr);
    uint32_t ZUV_GetAccount(void* record, size_t length, uint8_t account);
    uint32_t ZUV_SendTestMessage(void* record, size_t length, uint8_t account, const char* text);
    uint32_t ZUV_SetNotification(void* record, size_t length, _STUBACTION* pending);
    uint32_t ZUV_SetReporting(void* record, size_t length, _STUBACTION* pending);
    uint32_t ZUV_SendReport(void* record, size_t length);
    uint32_t ZUV_CheckAccount(void* record, size_t length);
    // The operations the next notification tells of, and the lines of the
    // next report; each entry owns its texts.
    static void ZUV_ClearNotificationObjList();
    static void ZUV_ClearReportingObjList();
    static uint32_t ZUV_AddOperToNotificationObjList(const char* description, uint32_t result,
                                                     uint64_t startTime, uint64_t endTime,
                                                     bool atFront);
    static uint32_t ZUV_AddParamToReportingObjList(uint32_t result, uint64_t startTime,
                                                   uint64_t endTime, const char* name,
                                                   const char* value);
    // 0 success, 1 failure, 2 success with warnings.
    static uint32_t ZUV_GetNotifyStatus(uint32_t result, uint32_t warnings, int warningsAsSuccess);
    uint32_t ZUV_SendNotification(const void* settings, uint32_t status, const char* title,
                                  CLogFile* log);
    uint32_t ZUV_GenerateSendReports(const void* settings, PtrsList<_GUID>* reports,
                                     const char* title, CLogFile* log, uint32_t* unused,
                                     int unusedFlag, bool progress);
    // The description of an act for a message; new[] text for the caller.
    static uint32_t ZUV_GetOperDesc(char** text, int32_t code, const void* record);

    virtual void PreLockPartition(CPartition*, uint64_t) {}

    // The archive directory's catalogue: loaded from the settings' location
    // (reload: saved first when changed, then loaded again), and saved and
    // released at the end.
    static void InitArchiveDirectory(bool reload);
    static void FreeArchiveDirectory();
    // The act dispatcher: the acts it serves itself, and every other code
    // by its range to the method that serves it.
    uint32_t ActCodes(int32_t code, void* record, size_t length);
    uint32_t ActDiskCodes(int32_t code, void* record, size_t length, _STUBACTION* pending);
    uint32_t ActPartCodes(int32_t code, void* record, size_t length, _STUBACTION* pending);
    uint32_t ActNewCodes(int32_t code, void* record, size_t length, _STUBACTION* pending);
    uint32_t ActUpdatedCodes(int32_t code, void* record, size_t length, _STUBACTION* pending);
    uint32_t ActBootmanCodes(int32_t code, void* record, size_t length, _STUBACTION* pending);
    static uint32_t ActP2VWizardCodes(int32_t code, void* record, size_t length);
    uint32_t ActVDCodes(int32_t code, void* record, size_t length, _STUBACTION* pending);
    uint32_t ActJobsCodes(int32_t code, void* record, size_t length, _STUBACTION* pending);
    uint32_t ActZuvCodes(int32_t code, void* record, size_t length, _STUBACTION* pending);
    // The acts the dispatcher serves itself.
    uint32_t ReadDiskInfo(void* record, size_t length);
    uint32_t ReadPartitionInfo(void* record, size_t length);
    uint32_t FindPartition(void* record, size_t length);
    uint32_t StepAct(int32_t code, void* record, size_t length);
    uint32_t CommentAct(int32_t code, void* record, size_t length);
    uint32_t DirectSectorAct(int32_t code, void* record, size_t length);
    uint32_t VolumeBlockAct(int32_t code, void* record, size_t length);
    uint32_t SetArchiveDatabasePath(void* record, size_t length);
    uint32_t FindWindowsInstallations(void* record, size_t length);

    // Replayed at commit but not shown as operations of their own.
    static bool IsActCodeHidden(int32_t code);
    // The engine rebuilds its model after such an act was committed.
    static bool IsActCodeNeedReInitStub(int32_t code);
    static bool IsActCodeReadOnly(int32_t code);
    // Acts with a report: the 16-byte report identifier copied out.
    static bool IsActCodeSuppReport(int32_t code, const void* record, void* reportId);
    // Whether the user may cancel the act while it is committed.
    static bool IsActCodeBreakEnable(int32_t code, const void* record, size_t length);
    // The untranslated name the action log writes for an act; the act text
    // for acts without one.
    static const char* getActCodeLogName(int32_t code);
    // Act 348: releases what an act handed out in its record. Only buffers
    // the engine handed out are freed.
    static uint32_t FreeStubActMemory(int32_t code, void* record);
    // Remembers a buffer (malloc'd, `size` bytes) handed out to a caller,
    // for act 348.
    static void KeepStubActMemory(void* buffer, size_t size);
    // The action log's entry of an act: before it runs (its record, value 0,
    // flag 0) and after (no record, its result as value, flag 1). Never
    // fails the act: the result is about the logging only.
    static uint32_t LogStubAct(int32_t code, const void* record, unsigned long length,
                               uint32_t value, int resultCall);

    // The first manager; set with SetFirstMan, which also makes it the
    // model's first root.
    static CStubMan* m_pMan;
    static void SetFirstMan(CStubMan* man) {
        m_pMan = man;
        SetFirstRoot(man);
    }
    // The open sector archives, made with the first manager.
    static CArcList* m_pArcList;
    static BadBlockMap::CBadBlockMaps* m_pBadBlockMaps;
    // The mail notification and reporting settings (acts 935, 936).
    static void* m_pZuvNotification;
    static void* m_pZuvReporting;
    static void ZUV_ClearNotification();
    static void ZUV_ClearReporting();
    static PtrsList<_ZuvNotificationObj> m_ZuvNotificationObjList;
    static PtrsList<_ZuvReportingObj> m_ZuvReportingObjList;

    // Virtual drives added to a model: the blocks' descriptions place them
    // by drive number; on failure every disk of theirs leaves the model.
    uint32_t stubAddVHD(CComputer* computer, size_t count, api::IDeviceRWBlock** blocks);
    // Takes the blocks this manager connected out of the external drive
    // list.
    void ClearExtRWBlocksListToDestroy();
    // After a rebuild of the first model: the listed drives join it again;
    // those that cannot and no step reads leave the list.
    void ReconnectVirtualDrives(bool quiet);

    // Switches of the engine start.
    static int32_t m_NoCHS;
    static int32_t m_NoRestartWork;
    static int32_t m_reinitStub;
    // The thoroughness of the surface test the engine runs (act 182).
    static int32_t m_SurfaceTestType;
    // 1 while the act now running may be cancelled; read by the thread that
    // asks for a break.
    static std::atomic<int32_t> m_bBreakEnable;
    static int32_t m_DoActionLog;
    // The action log, made with the first manager.
    static CLogFile* m_pActionLog;
    IComputerStateLog* ActionLog() override;

    int32_t m_bAddingVHD = 0;
    // Set while an act of a step does its work at once (a progress run of
    // its own).
    int32_t m_bRunNow = 0;

    // Progress, questions and cancellation.
    // The caller's callbacks of acts 257 and 275.
    static uint32_t SetCritAns(void* callback);
    static uint32_t SetPutStat(void* callback);
    // Acts 366 (save) and 367 (load) over the caller's u32: the value is
    // kept in a file of the data folder across runs, written only when
    // writes are on.
    static uint32_t SaveLoadPersistentData(bool save, void* record);
    // Default-answer mode: the engine answers its own questions.
    static void SetDefaultCritAns(int on);
    static int IsDefaultCritAns();
    // 1 without a current statistic; else its table's answer.
    static uint32_t stub1AskBreakConfirmation(uint32_t code, int confirm, int breakDisabled);
    // A cancel request: raises the break request while the act may be
    // cancelled (1), else tells the caller through question 3 (0).
    static uint32_t SetBreakOperation();
    // With a restore flag, disabling also turns the disk layer's break
    // switch off, and enabling turns it back on.
    static void SetBreakEnable(int enable, int* restore);
    // Opens and closes the progress run of one act that does its work at
    // once, also in virtual mode: writes on for its duration, a statistic
    // of its own when none runs. The flags say what the open did, for the
    // close to undo.
    uint32_t OpenCloseProgress(bool open, bool* createdStatistic, bool* enabledWrites,
                               bool* markedRunNow, _PROGRESS_OPERATION_LIST** list, uint32_t result,
                               uint32_t code, bool noPowerAssertion);

    // --- pending operations (stub_queue.cpp) and "restart.log"
    // (restart_replay.cpp) ---
    virtual _STUBACTION* GetActionList() { return m_pActionList; }
    // Keeps a pending operation with the engine's own copy of the record;
    // null when nothing is stored (the last error says whether the act is
    // refused).
    _STUBACTION* StoreStubAct(int32_t code, void* record, size_t length);
    static void DeleteStubAct(int32_t code, void* params);
    // Frees every pending operation of this manager.
    void FreeActionList();
    // The stored copy names its objects by identifier only: handles die
    // with a rebuild and differ between steps.
    void PrepareStubActForCommit(_STUBACTION* pending);
    static uint32_t PrepareStubActForRestart(int32_t, void*, int) { return 0; }
    // 1 when `last` (the last operation of step `lastOwner`) need not run
    // because `firstOfNext` repeats it on the same partition.
    int ShrinkMoveOperations(_STUBACTION* last, _STUBACTION* firstOfNext, CStubMan* lastOwner);
    // The objects an act's record names: the first and second object, or
    // (isList set) a list, which is switched not to own its items. 1 for
    // an act of the table, also without a record; 0 for any other act.
    int GetStubActObjects(int32_t code, void* params, CBaseObj** first, CBaseObj** second,
                          int* isList, PtrsList<CBaseObj>* list, int excludeLive);
    // The same objects as one list without repeats.
    bool GetStubActObjects(int32_t code, void* params, PtrsList<CBaseObj>* list);
    // Replays the pending operations of every step up to this one against
    // the first manager's model with writes on; a step whose operations all
    // ran is destroyed (this one too, unless it is the first manager).
    uint32_t CommitChanges(uint32_t* firstError, _StubZuvObj* times);
    // Boot and volume-manager fix-ups after an apply or a restart-log run.
    void DoPostOperFixUp();
    // Looks for interrupted moves and resizes on the disk (null: every disk
    // of the model) and, as the caller answers, completes or stops them.
    // True when work was done on any disk.
    bool DoRestartWork(CDisk* disk);
    // Turns writes on for code that must write in virtual mode; the second
    // call with the same flag turns them off again when the first did.
    static void EnableDisableWrite(bool enable, bool* turnedOn);
    // Whether the pending operation's record holds a password, a passphrase
    // or network credentials, which must not reach a file in the clear.
    static bool IsActRecordSecret(int32_t code, const void* params, size_t length);
    // Writes "restart.log": the pending operations of this step and the
    // later ones, or (with a 5824-byte recovery record) the file's
    // operations after an act 778 record.
    uint32_t FormRestartLog(void* recoveryOptions);
    // Runs "restart.log" on this manager; the file is removed once every
    // operation ran, and holds what is left when one fails.
    uint32_t DoRestartLog();
    // Set by an act that found locked files on a target volume.
    static int32_t m_FileLockRestart;
    // --- file locators and paths ---
    enum StubArchiveType { kArchiveVirtualDrives = 0, kArchiveSector = 1, kArchiveFileBackup = 2 };
    // A locator of `path`, on `partition` when given: in volume form when
    // the partition needs the file-system library, else under its mount
    // path. Credentials are kept only without a partition.
    static int SFI_Create(CPartition* partition, const char* path,
                          const _NetCredentials* credentials, _STUB_FILE_INFO* out);
    // Moves a locator into the share of `uncPath`, keeping the rest of its
    // path.
    static bool SFI_ChangePathToUnc(_STUB_FILE_INFO* file, const char* uncPath,
                                    const _NetCredentials* credentials);
    // Rewrites the locator into the other form when its partition asks for
    // it (allowVolume: the volume form may be taken); true when rewritten.
    bool SFI_CheckPath(_STUB_FILE_INFO* file, bool allowVolume);
    // Whether two locators' paths lie on one device.
    bool SFI_IsEqualDevice(const _STUB_FILE_INFO* a, const _STUB_FILE_INFO* b);
    bool SFI_IsEqualPathOrSubDir(const _STUB_FILE_INFO* a, const _STUB_FILE_INFO* b, bool exact,
                                 bool appendSlash, bool notSame);
    // Checks a target folder: its name, that it exists, that a file can be
    // made in it (checkWritable) and that it is empty (mustBeEmpty;
    // onlyFolders: only sub-folders count). 0 or the first failure.
    uint32_t SFI_ValidateDir(const _STUB_FILE_INFO* file, bool checkWritable, bool mustBeEmpty,
                             bool onlyFolders);
    // A drive or host path made a volume path in place (several: a run of
    // paths ended by one shorter than 2).
    bool Change_ObjID_To_VOZD(ObjID_tag* id, char* path, bool several);
    // The partition's mount path put before `path`, within `size` bytes.
    static bool Change_ObjID_To_NonVOZD(CPartition* partition, char* path, size_t size);
    // Share ("//server/share") and rest of a network path; new strings the
    // caller frees with free().
    static bool GetUncShareFromPath(const char* path, char** share, char** rest);
    static bool IsEqualPathOrSubDir(const char* a, const char* b, bool exact, bool appendSlash,
                                    bool notSame);
    static bool NormalizeSlashes(char* path, bool toSlash);
    // `out` holds `size` bytes; a result that does not fit is refused, never
    // cut.
    static bool Change_RelativePath_To_Absolute(char* out, size_t size, const char* path,
                                                const char* base, bool hasDrive);
    static const char* GetFileNameFromPath(const char* path);
    static const char* GetSlashBeforeFileName(const char* path);
    static bool FormatPathWithNewExtention(const char* path, const char* extension, char* out,
                                           size_t size);
    static bool IsWin32ValidFileName(const char* name, bool allowSeparators);
    static bool IsWin32UncPath(const char* path);
    static bool IsUnixUncPath(const char* path);
    static bool IsUnixLocalPath(const char* path);
    static bool IsLocalPath(const char* path);
    static bool IsVozdPath(const char* path);
    static bool IsWin32Letter(uint16_t c);
    static bool CutStrEndSpaces(char* text);
    static void UpCaseStr(char* text);
    static bool AreGUIDsEqual(const uint8_t* a, const uint8_t* b);
    static bool IsEmptyUUID(const uint8_t* uuid);
    static bool AreUUIDsEqual(const uint8_t* a, const uint8_t* b);
    static bool IsNetCredentialsEmpty(const _NetCredentials* credentials);
    static uint32_t GetWipeSystemID(char* out, size_t size);
    static uint32_t GetWipeReportID(uint8_t* guid);
    // The engine's file-system code of a library type bit, refined by the
    // mounted driver's name when there is one.
    static uint32_t GetVozdFsType(const char* driverName, uint64_t typeBit);
    static uint32_t GetVozdFsVersion(uint8_t version);
    // Whether `path` names an archive of that kind, by the act that opens it.
    bool IsArchiveType(StubArchiveType kind, CPartition* partition, const char* path,
                       const _NetCredentials* credentials);
    static bool CheckLayoutVendorID(const char* list);
    // The file a partition's file system is dumped into, in the logs folder.
    uint32_t GetDumpAutoNameForPart(CPartition* partition, const char* prefix, char* out,
                                    size_t size, CPartition** logsPartition);
    // --- engine support services ---
    // Custom lists: caller blobs kept for one operation under an identifier
    // (acts 550 and 551). The engine-internal form: the identifier of a new
    // list holding a copy of the data, 0 on failure (*result tells why).
    uint32_t CreateCustomList(const void* data, uint32_t length, uint32_t* result);
    // The data of the first list with that identifier, or null; the list
    // keeps it.
    static const void* GetCustomList(uint64_t id);
    const void* GetCustomListData(uint64_t id, uint32_t* length) override;
    static void ClearCustomLists();
    // Each list as the record of act 550 that makes it again under its
    // identifier.
    static std::vector<std::vector<uint8_t>> GetCustomListRecords();
    // The first mask list joined with the entries of the second (or with the
    // single mask it is) that the first lacks, compared without regard to
    // ASCII case; the first list itself when the second is null, else an
    // array allocation (delete[]) whose size goes to *size.
    using CModelRoot::ConcatMaskLists;
    static const char* ConcatMaskLists(uint32_t* size, const char* first, const char* second,
                                       bool secondIsSingle);
    // A version-4 GUID from the engine's random source.
    static void GetNewGUID(base::Guid* guid);
    // Seconds since 1970 (UTC).
    static uint64_t GetCurTime();
    // Writes nothing.
    static void GetSysTimeStr(char* text) { (void)text; }
    // No task scheduler exists here.
    enum sche_job_action_type : int32_t {};
    enum sche_task_state_type : int32_t {};
    static bool Sche_IsSupport() { return false; }
    static bool Sche_JobAction(sche_job_action_type action, const char* job,
                               struct _SCHE_TASK_INFO* task, CLogFile* log, const char* text,
                               uint32_t number, uint32_t* result, sche_task_state_type* state,
                               uint64_t* a, uint64_t* b, int* flag, uint32_t* count);
    static BadBlockMap::CBadBlockMaps* BadBlockMaps() { return m_pBadBlockMaps; }
    // The XML action logger attached to the engine, or null.
    static Logger::CMailLogger* mailLogger() { return m_pMailLog; }
    // Releases the logger, which saves itself.
    static void FreeMailLogger();
    static Logger::CMailLogger* m_pMailLog;
    // Closes the open files of every archive of the engine's archive list.
    static void Vbf_CloseArcsList();
    // After a virtual drive was connected or disconnected: the engine must
    // start again when dynamic disks on virtual drives changed.
    void CheckNeedReInitStub_AfterConnectOrDisconnectVHD(bool connecting);
    // BitLocker key files found on the volumes ("C:\name.BEK"), kept until
    // shutdown; the passphrase store keeps nothing in this engine.
    static uint32_t AddBitlockerExternalKeyPath(CPartition* part, const void* name, bool utf16);
    static uint32_t FindBitlockerExternalKeyFilePath(const base::Guid* protectors, size_t count,
                                                     char* path, size_t size);
    static uint32_t AddBitlockerPassphrase(const char16_t* volume, const char* passphrase);
    static uint32_t FindBitlockerPassphraseByVolumeName(const char16_t* volume, char* passphrase,
                                                        size_t size);
    static void ClearBitlockerExternalKeyPaths();
    static void ClearBitlockerPassphrases();
    // The act catalogue, made at the first call and freed at shutdown.
    static void InitActsFeatures();
    static void FreeActsFeatures();
    // The settings as the model keeps them, and the catalogue's overrides
    // under "Action codes flags": a load that happens applies them to the
    // catalogue (when it exists); a save writes them into the record saved
    // (a copy of one the caller gives).
    static t_Layout__* GetLayout(uint32_t* result = nullptr, bool force = false);
    static uint32_t SaveLayout(const t_Layout__* record);
    static uint32_t RestoreLayout();

private:
    // Runs `act` on a throw-away step with the record's handles turned
    // into identifiers: what the act would answer, nothing kept.
    uint32_t TrialRun(int32_t act, void* record, size_t length, size_t minLength,
                      std::initializer_list<size_t> handles);
    // Commit helpers (stub_commit.cpp).
    _STUBACTION* TakeFirstAction();
    uint32_t RunPendingOperation(CStubMan* target, _STUBACTION* h, bool more, bool* aborted);
    static CDisk* OperationDisk(CStubMan* target, _STUBACTION* a);
    void DropOperationsOfDisk(CStubMan* target, CDisk* disk, uint32_t failure);
    // Non-zero while queued operations are replayed (a commit or
    // "restart.log"): a replay runs only what its caller agreed to.
    static int m_replaying;
    // Kept for the replay's time span while CommitChanges runs.
    _StubZuvObj* m_pCommitTimes = nullptr;

    CStubMan* m_pNextMan = nullptr;
    CStubMan* m_pPrevMan = nullptr;
    int32_t m_bNotLinked = 0;
    _STUBACTION* m_pActionList = nullptr;
    std::vector<api::IDeviceRWBlock*> m_diskRwBlocks;
    std::vector<api::IDeviceRWBlock*> m_extRwBlocksToDestroy;
    fdisk::IFDiskManager* m_pFDiskManager = nullptr;
};

// The manager a handle names (0: the current one), or null. A handle counts
// only when it is one of the live managers.
CStubMan* stubGetMan(uint64_t handle);
