// The NTFS check: one volume object that mounts the volume step by step,
// runs its passes in a fixed order and repairs only with the fix flag.
#pragma once

#include <cstdint>

#include "core/api/message.h"
#include "core/api/rwblock.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/ntfs/dgraph.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/num_set.h"

namespace VOZD {

class CAttribute;
class CChkBitmap;
class CFileMFTRecord;
class CIndex;
struct Attribute;

// Check options as the NTFS check reads them.
inline constexpr uint64_t kChkReportMinor = 0x1;
inline constexpr uint64_t kChkDeleteLost = 0x2;
inline constexpr uint64_t kChkReadOnly = 0x4;
inline constexpr uint64_t kChkFast = 0x8;

// What the check keeps of the MFT's blocks in memory.
inline constexpr uint64_t kCheckRecordCacheBytes = 1ull << 20;

class CCheckNtfs : public CFileSystemNtfs {
public:
    CCheckNtfs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
               api::IBaseLog* log);
    ~CCheckNtfs() override;

    // The whole check; 0 when it ran to its end or stopped on a finding
    // (see Info.Status).
    Result DoCheck(api::IMessage* sink, api::IDeviceRWBlock* device, const OptCheck* options);
    // The mount of the check and its work state (everything before the
    // first pass); DoCheck calls it first.
    Result PrepareCheck(api::IMessage* sink, api::IDeviceRWBlock* device, const OptCheck* options);
    // The passes in their order, then the closing writes.
    Result RunPasses();
    bool IsBreak();

    bool PostUpdateBoot(uint8_t* boot) override;
    Result ResizeMft(uint32_t records) override;
    Result ReadWriteBytes(uint64_t offset, uint64_t length, void* buffer, RW_CMD cmd) override;
    // A record of the first four written here is current at the MFT's
    // place: the mirror's older copy the mount took no longer goes back.
    Result ReadWriteRecord(uint32_t number, void* buffer, RW_CMD cmd, bool* damaged) override;
    Result PostProcess(uint32_t code, uint64_t argument) override;

    // MFT growth: the new record count for `count` records plus `add`.
    static uint32_t GrownRecordCount(uint32_t count, uint32_t add) {
        return uint32_t((uint64_t{count} + add + 127) & ~uint64_t{127});
    }

    // System files.
    bool CheckPrimaryRecords(uint16_t* volumeFlags, bool label);
    bool GetAttrDefTable();
    bool GetUpcaseTable();
    Result VerifyMetaFiles(bool* changed);
    Result VerifyMftMirr(bool* changed);
    Result VerifyAttrDef(bool* changed);
    Result VerifyBoot(bool* changed);
    Result VerifyUpcase(bool* changed);
    Result VerifyLogFile(bool resize, bool* changed);
    Result VerifyBadClus(bool* changed);
    Result VerifyExtendedFiles(bool* changed);
    Result VerifyExtendedFile(uint32_t* slot, CFileMFTRecord* record, bool* changed);

    // Passes that come later; until then each refuses, so that a check
    // never calls a volume clean that it did not look at.
    Result VerifyMftValidData(bool* changed);
    Result VerifyFiles(bool* changed);
    Result VerifyEas(bool* changed);
    Result VerifyDirs(bool* changed);
    Result RecoverOrphans(bool* changed);
    Result AddEmptyDataToFiles(bool* changed);
    Result VerifySecurity(bool* changed);
    Result UpdateMFT(bool* changed);
    Result UpdateBitmap(bool* changed);
    Result MarkVolumeClean();
    Result ResetLsns();

    // The boot sector write of the check: from the sector the mount took
    // (the backup when sector 0 was rejected), so a repair restores sector
    // 0 and never writes an invalid sector over a valid backup.
    Result CheckUpdateBoot();
    // Whether a cluster at or past the device's last sector is in use (or
    // the cluster bitmap is missing, so it cannot be told).
    bool ClustersPastDevice();
    // Sets the status for a finding: 2 without fix, 3 with it.
    void Found();
    // The per-record tables for the record count (zeroed), and their end.
    Result BuildWorkState();
    void FreeWorkState();

    api::IMessage* pMsg = nullptr;
    CHKDSK_INFO Info{};
    uint16_t* pNamesLeft = nullptr;
    uint16_t* pLinksLeft = nullptr;
    uint8_t* IndexedRecords = nullptr;  // one bit per record
    uint32_t IndexedBits = 0;
    CNumSetT<uint32_t> EaRecords;
    CNumSetT<uint32_t> UnlinkedRecords;
    CNumSetT<uint32_t> NoDataRecords;
    CNumSetT<uint32_t> ObjIdRecords;
    CNumSetT<uint32_t> LostRecords;
    CNumSetT<uint32_t> RootParents;
    uint64_t MaxLsn = 0;
    uint64_t MaxUsn = 0;
    CFileMFTRecord* ScratchRecord = nullptr;
    CAttribute* ScratchAttr = nullptr;
    uint32_t WndFirst = 0;
    uint32_t WndEnd = 0;
    uint64_t Options = 0;
    uint64_t MemLimit = 0;
    uint8_t bFix = 0;
    uint8_t bBad = 0;
    uint8_t bWritten = 0;
    uint8_t bFixupIsError = 0;
    uint8_t bObjIdChecked = 0;
    uint8_t bQuotaChecked = 0;
    // Edges the hook added to DirGraph (directory entries and re-linked
    // orphans), counted.
    uint64_t DirEdges = 0;
    Result AddDirEdge(uint32_t dir, uint32_t file);

    // The boot sector the mount accepted and whether it was the backup.
    uint8_t AcceptedBoot[512] = {};
    bool BootFromBackup = false;
    // Sector 0 is sound and its copy at the device's end differs.
    bool BackupStale = false;
    // PostUpdateBoot refused a size that would cut clusters in use.
    bool BootRefused = false;
    uint64_t BootTotalSectors = 0;
    // $LogFile holds work that was neither replayed nor can be: nothing is
    // written and the volume is not called sound.
    bool LogUnrecovered = false;
    uint16_t VolumeFlags = 0;
    // Records of $MFT (bit n: record n, 0 or 3) unusable at the MFT's own
    // place and read from $MFTMirr's: restored from there, never the
    // other way round.
    uint32_t MainBadRecords = 0;
    uint32_t BootLevel = 0;

    // Record pass and bitmaps (chkntfs_records.cpp, chkntfs_bitmap.cpp).
    // What VerifyFiles leaves for the later passes:
    // - pLinksLeft[i]: the header's link count of in-use base record i;
    // - pNamesLeft[i]: the number of $FILE_NAME attributes of base record i;
    // - UnlinkedRecords: in-use base records whose link count is 0;
    // - NoDataRecords: files from record 16 on, not directories, without an
    //   unnamed $DATA ($Extend's own files exempt);
    // - ObjIdRecords: base records that carry $OBJECT_ID;
    // - EaRecords: files with $EA or $EA_INFORMATION (empty with kChkFast);
    // - LostRecords: empty (the extension records no base record claims
    //   were deleted, OrphansDeleted counts them); the orphan pass fills it;
    // - IndexedRecords bit i: record i has $INDEX_ROOT or $INDEX_ALLOCATION;
    // - MaxLsn / MaxUsn: largest header LSN / $STANDARD_INFORMATION USN;
    // - Info.BadRecords: unreadable records (the check stops on them);
    // - Info.EaFiles: files with EAs; m_MirrorRecords: records in $MFTMirr;
    // - CrossLinks: attributes whose clusters another attribute met first
    //   claimed (copied to clusters of their own after the walk, with fix).
    // Both bitmaps of the volume are the check's own from VerifyFiles on;
    // the volume's (over $Bitmap and $MFT's $BITMAP) wait in DiskClusters
    // and DiskRecords. Nothing is allocated until every record was read,
    // and then only clusters free in both the check's bitmap and $Bitmap
    // (HeldClusters: used on disk, free in the check's, held used until
    // UpdateBitmap compares).
    Result InstallCheckBitmaps();
    void ReleaseCheckBitmaps();
    void ReleaseHeldClusters();
    Result HoldDiskClusters();
    // Hook case 4 answered 1 for this attribute.
    void NoteCrossLink(uint32_t record, uint32_t type, uint16_t instance);
    Result CopyCrossLinks(bool* changed);
    Result DeleteOrphanRecords(bool* changed);
    Result RestoreMirroredRecord(uint32_t number, bool* restored);
    Result WalkRecords(bool full, bool* changed);
    Result CheckOneRecord(uint32_t number, bool full, bool* changed);
    Result BitmapWindows(bool* changed);
    Result ResetIndexLsns(CFileMFTRecord* file);
    bool BitmapFileUsable();
    uint32_t BootClusters();
    // The computed bits against a bitmap attribute, bytes [from, to).
    struct BitDiff;
    Result CompareWithAttribute(CAttribute* disk, CChkBitmap* computed, uint64_t from, uint64_t to,
                                bool progress, uint64_t bits, BitDiff* diff);
    Result WriteBitmapBytes(CFileMFTRecord* file, uint32_t type, CChkBitmap* computed,
                            uint64_t from, uint64_t to);
    struct CrossLink {
        uint32_t record;
        uint32_t type;
        uint16_t instance;
    };
    CrossLink* CrossLinks = nullptr;
    uint32_t CrossLinkCount = 0;
    uint32_t CrossLinkCapacity = 0;
    CChkBitmap* ChkClusters = nullptr;
    CChkBitmap* ChkRecords = nullptr;
    CWndBitmap* DiskClusters = nullptr;
    CWndBitmap* DiskRecords = nullptr;
    CNumSetT<uint32_t> HeldClusters{Memory()};
    uint64_t AdditionalCycles = 0;
    uint32_t OrphansDeleted = 0;
    uint32_t BootClusterCount = 0;
    bool RecordPassDone = false;
    // Directories, hard links, orphans, lost files and cycles.
    CDGraph DirGraph;
    // A finding the check reported but could not repair: a check with fix
    // then ends with status 2, not 3.
    bool bLeftUnrepaired = false;
    // Counters of the lost-files recovery (group folders and lost
    // directories share the first).
    uint32_t LostFolders = 0;
    uint32_t LostFiles = 0;
    Result BreakCycles(bool* changed);
    // Empties a lost directory (not the directory itself).
    Result DeleteDir(CFileMFTRecord* dir);
    // Records the passes never free, unname, delete or make lost: the
    // system files below 16, the reserved ones up to 23 and the files of
    // $Extend.
    bool IsKeptRecord(uint32_t number, CFileMFTRecord* record);
    // The record object the volume holds, else read; null with *r set.
    CFileMFTRecord* TakeRecord(uint32_t number, Result* r);
    // A minor finding (a link count, duplicated information): status 4
    // without fix, 3 with it; never lowers a status 2.
    void FoundMinor();
    // Finds and makes the lost-files folder and its group folders, and
    // names the lost files in it.
    Result RecoverLost(bool* changed);
    Result DeleteLost(bool* changed);
    // Enters the root's own name in the root's index when it is missing.
    Result RelinkRootSelf(CFileMFTRecord* root, uint64_t reported, bool* linked);
    // Security pass and system-record rebuilds (chkntfs_secure.cpp,
    // chkntfs_create.cpp).
    Result OwnDescriptorValid(CFileMFTRecord* record, const Attribute* attr, bool* valid);
    uint32_t DefaultSecurityId(bool directory, CNumSetT<uint32_t>* valid);
    bool SecDefaultTried[2] = {false, false};  // [0] files, [1] directories
    uint32_t SecDefaultId[2] = {0, 0};
    // The stream bytes a rebuilt record of `number` gets (0: none).
    uint64_t RebuildBytes(uint32_t number);
    // The $LogFile size a volume of `volume` bytes is given.
    static uint64_t DefaultLogBytes(uint64_t volume);
    // The least $LogFile size kept, given the first bytes of the log.
    static uint64_t LeastLogBytes(const uint8_t* head, size_t bytes);
    // Whether `number` can be rebuilt now, before anything is changed.
    Result CanRebuild(uint32_t number);
    Result Recreate(uint32_t number, CFileMFTRecord* record);
    Result Revive(uint32_t number, CFileMFTRecord* record, uint64_t bytes);
    Result CreateExtendMember(uint32_t number, CFileMFTRecord* record);

private:
    // Pieces of the formatter and of other passes that this object calls
    // by their names; each refuses until it is built.
    Result CreateMftFile(CFileMFTRecord* record);
    Result CreateMftMirrFile(CFileMFTRecord* record, uint32_t records);
    Result CreateLogFile(CFileMFTRecord* record, uint64_t size);
    Result CreateVolumeFile(CFileMFTRecord* record);
    Result CreateAttrDefFile(CFileMFTRecord* record, uint32_t size);
    Result CreateBitmapFile(CFileMFTRecord* record, uint64_t size);
    Result CreateBootFile(CFileMFTRecord* record, uint32_t size);
    Result CreateBadClusFile(CFileMFTRecord* record);
    Result CreateSecureFile(CFileMFTRecord* record);
    Result CreateUpcaseFile(CFileMFTRecord* record);
    Result CreateExtendFile(CFileMFTRecord* record);
    Result CreateRootFile(CFileMFTRecord* record);
    Result CreateObjIdFile(CFileMFTRecord* record);
    Result CreateQuotaFile5(CFileMFTRecord* record);
    Result CreateReparseFile(CFileMFTRecord* record);
    Result CreateAttrDefData(uint8_t** table, uint32_t* size);
    Result CreateBootData(uint8_t** data, uint32_t* size);
    Result FillCommonInfo();
    Result CheckObjIdIndex(CFileMFTRecord* record, bool* changed);
    // An empty view index root (indexed attribute type 0) named `name`.
    Result CreateViewIndexRoot(CFileMFTRecord* record, const char* name, uint32_t collation);
    Result CheckQuotaDefaultId(CFileMFTRecord* record, bool* changed);

    // The steps of the directory pass: one directory, its allocations
    // without a root, one of its indexes (a corrupt one replaced, the
    // system views' own checks), then the link counts the entries showed.
    Result VerifyDir(uint32_t number, bool* changed);
    Result RemoveDanglingIndexes(CFileMFTRecord* rec, const char* hex, const char* label,
                                 bool* removed, bool* changed);
    Result VerifyIndex(CFileMFTRecord* rec, uint32_t number, const Attribute* root, const char* hex,
                       const char* label, bool danglingRemoved, bool* skipNames, bool* changed);
    Result ReplaceIndex(CFileMFTRecord* rec, uint32_t number, CIndex* index, const uint16_t* name,
                        uint32_t nameLength, bool isI30, const char* hex, const char* label,
                        const char* indexName);
    Result VerifySystemIndex(CFileMFTRecord* rec, uint32_t number, const Attribute* root,
                             CIndex* index, const char* label, bool* skipNames, bool* changed);
    Result VerifyLinkCounts();

    // Shared steps of the system-file passes.
    Result ReadScratch(uint32_t number);
    Result RebuildSystemRecord(uint32_t number, bool* changed);
    Result CreatorFor(uint32_t number, CFileMFTRecord* record);
    bool HasName(CFileMFTRecord* record, const char* name);
    Result DataOf(CFileMFTRecord* record, CAttribute** out);
    bool LogHeadNeedsRecovery();
    // The $FILE_NAME value under the parent (the root or $Extend), in the
    // base record, of the same length as `name`, whose letters can be
    // written back; null if none.
    uint8_t* RestorableName(CFileMFTRecord* record, const char* name, uint32_t parent,
                            uint16_t parentSequence);
    // $Extend's files whose own name only lost letters get them back.
    Result RestoreExtendNames(bool* changed);
    // LoadExtend, keeping only the files that carry their name under
    // $Extend (or one it only lost letters of): an entry of $Extend may
    // name any record.
    Result LoadExtendFiles(CFileMFTRecord* extend);
    bool ExtendNameFix(CFileMFTRecord* record, bool* changed, Result* error);
};

}  // namespace VOZD
