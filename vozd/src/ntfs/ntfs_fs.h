// The NTFS volume object. Record I/O, the update sequence and the cache of
// file records are here; the mount, allocation, flushing and the system
// files fill in the rest of the object as they are built.
#pragma once

#include <cstdint>
#include <set>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "vozd/src/block_journal.h"
#include "vozd/src/containers.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/fs_records.h"

namespace VOZD {

class CAttribute;
class CDirNtfs;
class CFileMFTRecord;
class CMFTRecord;
class CNtfsObjIdManager;
class CNtfsReparseManager;
class CNtfsSecurityManager;

enum RW_CMD : uint32_t {
    RW_READ = 0,
    RW_WRITE = 1,
};

// Cases of the maintenance hook `PostProcess`. The plain volume answers 0
// to all; the check overrides it. Except for kHookFixup, whose argument is
// the record number, `argument` points at the case's structure below.
inline constexpr uint32_t kHookDirEntry = 0;
inline constexpr uint32_t kHookRecordTotals = 1;
inline constexpr uint32_t kHookOrphanRelinked = 2;
inline constexpr uint32_t kHookFixup = 3;
inline constexpr uint32_t kHookMarkRuns = 4;

struct NtfsHookDirEntry {  // an index entry seen by the name check
    uint32_t dir;
    uint32_t file;
    bool nameIndex;   // the entry is in a $I30 index
    bool minorError;  // its duplicated information was out of date
};
struct NtfsHookRecordTotals {  // one base record checked
    uint32_t record;
    bool hasData;
    uint64_t dataBytes;
    uint64_t systemBytes;
};
struct NtfsHookOrphanRelinked {
    uint32_t dir;
    uint32_t file;
};
// Marks the clusters of runs [firstVcn, lastVcn] used (or free); the hook
// answers 1 on a conflict (already used, or not used when freeing) after
// undoing its marks, so the caller can treat the attribute as cross-linked.
struct NtfsHookMarkRuns {
    const CRunMapperT<uint32_t>* runs;
    uint64_t firstVcn;
    uint64_t lastVcn;
    bool markFree;
    uint32_t* count;  // clusters marked
    // Whose runs these are, so that a hook answering 1 knows which
    // attribute is the second claimant (type 0: not an attribute's).
    uint32_t record = 0;
    uint32_t type = 0;
    uint16_t instance = 0;
};

// Volume state bits (m_State).
inline constexpr uint32_t kNtfsMounted = 0x1;
inline constexpr uint32_t kNtfsSmallMftZone = 0x4;
inline constexpr uint32_t kNtfsLogReading = 0x8;
inline constexpr uint32_t kNtfsBitmapWritable = 0x400;
inline constexpr uint32_t kNtfsWritesSuppressed = 0x800;
inline constexpr uint32_t kNtfsMirrorStale = 0x1000;
inline constexpr uint32_t kNtfsNoDiscard = 0x8000;
inline constexpr uint32_t kNtfsNoMftZone = 0x20000;
inline constexpr uint32_t kNtfsMftByRuns = 0x100000;
inline constexpr uint32_t kNtfsReadOnly = 0x200000;
inline constexpr uint32_t kNtfsDirtyOnDisk = 0x400000;
inline constexpr uint32_t kNtfsDirty = 0x800000;
inline constexpr uint32_t kNtfsQuietTeardown = 0x1000000;
inline constexpr uint32_t kNtfsLogNotReplayed = 0x4000000;
inline constexpr uint32_t kNtfsFlushing = 0x10000000;

// System file numbers.
inline constexpr uint32_t kNtfsMftNumber = 0;
inline constexpr uint32_t kNtfsFirstUserRecord = 24;

// Mount options read by the volume.
inline constexpr uint64_t kNtfsOptCaseSensitive = 0x4;
inline constexpr uint64_t kNtfsOptThoroughLznt = 0x8;
inline constexpr uint64_t kNtfsOptSparseFiles = 0x20;  // new files are sparse
inline constexpr uint64_t kNtfsOptNoInherit = 0x40;    // nor compressed by their directory
inline constexpr uint64_t kNtfsOptInvalid = 0x8000000;
inline constexpr uint64_t kNtfsOptJournal = 0x20000000;
inline constexpr uint64_t kNtfsOptRecognise = 0x40000000;

// Mount result bits.
inline constexpr uint64_t kNtfsResJournalActive = 0x1000000;
inline constexpr uint64_t kNtfsResReplayed = kMountJournalReplayed;
inline constexpr uint64_t kNtfsResLogPending = 0x4000000;
inline constexpr uint64_t kNtfsResLogNotEmpty = 0x10000000;

// Sector 0 and its copy, each judged on its own
// (CFileSystemNtfs::BootSectorSound). The copy lies in the sector after
// the total sectors sector 0 names; without a sector 0 to go by, in the
// device's last sector.
struct NtfsBootCopies {
    uint8_t primary[512];
    uint8_t backup[512];
    uint64_t backupAt = 0;
    bool haveBackup = false;  // the device holds the copy's sector apart from sector 0
    bool equal = false;
    bool primarySound = false;
    bool backupSound = false;
    bool backupIsBoot = false;  // the copy is an NTFS boot sector, sound or not
    // The copy's sector is where the volume of sector 0 keeps it: a copy
    // there may be written even when it is no boot sector.
    bool backupPlace = false;
};

// One $AttrDef entry as it lies on disk.
inline constexpr uint32_t kAttrDefEntrySize = 160;

// What record I/O needs of $MFT's unnamed $DATA: its run list (owned by the
// attribute object that loads it; null until then) and its sizes.
struct NtfsMftData {
    CRunMapperT<uint32_t>* runs = nullptr;
    uint64_t allocatedSize = 0;
    uint64_t dataSize = 0;
    uint64_t validSize = 0;
};

// A link of a circular doubly linked list; self-linked when not listed.
struct DListNode {
    DListNode* next;
    DListNode* prev;
    void* owner;  // the object the link belongs to
    void InitSelf() { next = prev = this; }
    bool Empty() const { return next == this; }
    void Unlink() {
        next->prev = prev;
        prev->next = next;
        InitSelf();
    }
    // Links `node` right after this one (at the head when this is a list).
    void InsertAfter(DListNode* node) {
        node->next = next;
        node->prev = this;
        next->prev = node;
        next = node;
    }
    // Links `node` right before this one (at the tail of a list).
    void InsertBefore(DListNode* node) { prev->InsertAfter(node); }
};

// One-entry cache of a decompressed compression frame, keyed by the file.
struct COMPESSED_FRAME {
    uint32_t record;
    uint16_t zero;  // high part of the record number, always 0
    uint16_t sequence;
    int64_t frame;     // cached frame index, -1 for none
    uint8_t* raw;      // one frame as it lies on disk
    uint8_t* data;     // one frame decompressed
    uint32_t rawSize;  // bytes allocated for each buffer
    uint32_t dataSize;
    uint32_t allocated;  // clusters allocated to the cached frame
    uint8_t compressed;  // the cached frame was compressed
};

class CFileSystemNtfs : public CFileSystem, public IJournalHost {
    friend CFileSystem* CreateFsNtfs(api::IBaseMemoryManager*, api::IBaseStringManager*,
                                     api::ITime*, api::IBaseLog*);

public:
    void Destroy() override;
    // Mounts the first device; the mount goes as far as the options allow
    // (recognise-only stops after the cluster bitmap).
    Result Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                uint64_t* status) override;
    Result ReInit(uint64_t flags, uint64_t* status) override;
    // Writes everything out; 0 or the first failure (never 0 after one).
    Result Flush(bool unused) override;
    Result GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* bytesPerCluster,
                         void* serial, uint32_t serialSize, uint32_t* serialLength,
                         uint8_t labelKind, void* label, uint32_t labelSize, VolumeState* state,
                         uint32_t* bytesPerSector) override;
    Result SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                         const void* label, VolumeState state) override;
    Result IoControl(uint64_t code, const void* in, size_t inLength, void* out, size_t outLength,
                     size_t* returned) override;
    const char* GetFsName() const override { return "NTFS"; }
    // Ids at or above m_UsedRecords and records not in use: kErrNotFound.
    Result OpenByID(uint64_t id, CFSObject** out, bool followLink) override;

    // Slots the maintenance classes replace; internal calls go through them.
    virtual bool PostUpdateBoot(uint8_t* boot);
    virtual Result ResizeMft(uint32_t records);
    virtual Result LookForFreeSpace(uint32_t hint, uint32_t count, uint32_t* start,
                                    uint32_t* length, int32_t option);
    virtual Result LookForFreeRecord(uint32_t* number, bool forMft, const uint32_t* limit);
    virtual Result MarkRecordAsFree(uint32_t number);
    virtual Result MarkRecordAsUsed(uint32_t number);
    // Volume bytes; a write without buffer writes zeros.
    virtual Result ReadWriteBytes(uint64_t offset, uint64_t length, void* buffer, RW_CMD cmd);
    // One record of m_RecordSize bytes, update sequence removed on read and
    // kept on write. A read whose strides do not all carry the update
    // sequence number (a torn write) restores what it can, sets *damaged and
    // answers kErrInconsistent; otherwise *damaged is cleared.
    virtual Result ReadWriteRecord(uint32_t number, void* buffer, RW_CMD cmd, bool* damaged);
    virtual Result PostProcess(uint32_t code, uint64_t argument);

    // Read cache of the device blocks that record reads came from, for a
    // caller that reads each record several times (the check): `bytes` of
    // blocks, direct-mapped and reused; 0 turns it off. Every write and
    // discard through this object forgets the blocks it touches, and the
    // driver journal bypasses it, so a hit gives what the device holds.
    void EnableRecordCache(uint64_t bytes);
    void ForgetCachedBytes(uint64_t offset, uint64_t length);
    // Frees the blocks; the size set stays.
    void FreeRecordCache();
    // Whether [offset, offset + length) touches a cluster of $BadClus.
    bool HitsBadCluster(uint64_t offset, uint64_t length) const;
    // Copies [from, from + length) to `to` inside the device, straight, as
    // a write with the journal off would; kErrNotSupported when the device
    // cannot or the bytes must go through memory (the journal holds some,
    // a bad cluster, writes suppressed): the caller then reads and writes.
    Result CopyDeviceBytes(uint64_t from, uint64_t to, uint64_t length);

    // Freed file record objects and record images of this volume's memory
    // manager, kept for the next record: a walk over every record then
    // does not go to the heap twice for each. Take answers null when none
    // is kept (an image comes zeroed); Keep false when the caller frees.
    void* TakeRecordObject();
    bool KeepRecordObject(void* object);
    uint8_t* TakeRecordImage();
    bool KeepRecordImage(uint8_t* image, api::IBaseMemoryManager* mm);
    void FreeSpareRecords();

    // Update sequence: PrepareFixups protects an image for writing (false
    // and nothing changed when its header is invalid); CorrectFixups
    // removes it: 0 invalid header, 1 sound, 2 a stride did not carry the
    // sequence number. With useSize the stride count comes from size.
    static bool PrepareFixups(uint8_t* header, uint32_t size);
    static int CorrectFixups(uint8_t* header, uint32_t size, bool useSize);

    // The cached file record under `number` with one more reference, or a
    // new unloaded one linked into the cache; null when memory runs out.
    CFileMFTRecord* CreateFileMFTRecord(uint32_t number);
    // The record under `number` in the tree; otherwise links `node` (when
    // given) and returns null. The tree's nodes are base records' m_Node.
    static CMFTRecord* InsertMFTRecord(rb_node** root, uint32_t number, rb_node* node);
    // Rewrites $MFTMirr from $MFT when it is out of date.
    Result UpdateMFTCopy();
    // Writes empty records for numbers first to end - 1.
    Result ClearMftTail(uint32_t first, uint32_t end);

    // Records that the volume needs checking, in memory; the flag of
    // $Volume follows before the next flush writes (WriteDirtyFlag).
    void MarkVolumeDirty();
    Result WriteDirtyFlag();
    // The write-out core of Flush: the changed bitmaps and the mirror, in
    // that order; the first failure is returned and what failed stays
    // marked for the next flush.
    Result FlushFlags(bool keepCaches);
    // Writes the changed stores ($ObjId, $Secure, $Reparse); the first
    // failure.
    Result FlushStores();
    // Writes both bitmaps when they changed: a record is written only
    // after the bitmaps that own its new clusters and records.
    Result WriteAllocations();

    // Files with changes not yet written: ordinary files join at the head,
    // files with an index at the tail, so a flush writes files before
    // directories. A listed file stays in the record cache without holders
    // until a flush has written it.
    void QueueDirtyRecord(CFileMFTRecord* file);
    // Writes every listed file once; the first failure is returned and a
    // file whose write failed stays listed for the next flush.
    Result FlushDirtyRecords();
    // Clusters a file gives back stay taken until the next flush has
    // written the records that dropped them: a cut before that leaves the
    // old records pointing at clusters nobody else took. The flush then
    // frees them in the bitmap and, after it, asks the device to discard
    // those still free.
    void ReleaseClusters(uint32_t first, uint32_t count);
    void ApplyReleasedClusters();
    void IssueDiscards();
    // Forgets both lists (teardown).
    void DropPendingClusters();
    // The driver journal records metadata writes (set by the journal).
    bool JournalActive() const { return m_JournalActive; }

    // Allocation. The cluster MFT zone follows $MFT's last cluster and is
    // kept from ordinary allocations; the record zone (the MFT bitmap's
    // zone) holds a few records for $MFT's own extension records.
    Result RefreshMftZone();
    // Gives the clusters back to the bitmap's neighbour hint and asks the
    // device to discard them (once it said it cannot, never again).
    void DiscardClusters(uint32_t first, uint32_t count);

    // Keeps the boot sector's size and MFT positions current (and takes a
    // new serial); writes both copies with their checksum only when
    // something changed. A failed backup write is reported.
    Result UpdateBoot(const uint64_t* serial);
    // Whether this mount may write: not on a read-only device, and never
    // over a hibernated or fast-started Windows (kErrReadOnly).
    Result CheckWritable();
    // The mount options, changed for the length of one step.
    void SetMountFlags(uint64_t flags) { m_mountFlags = flags; }

    // Fills $LogFile's data with 0xFF, the form of a log that holds
    // nothing (the given record, or record 2 fetched here).
    Result ResetLog(CFileMFTRecord* logRecord);

    // Driver transactions: they nest; without the driver journal the end
    // only drops the depth.
    Result StartTransaction();
    Result EndTransaction();
    // A failed step leaves its transaction here instead of ending it, so
    // the journal never commits half a change.
    Result AbortTransaction();
    // The driver's block journal inside $LogFile (the first run of its
    // $DATA). Metadata writes collect in whole-block copies per
    // transaction; a flush writes them as block lists into the journal,
    // commits them with the header, writes them home and empties it.
    Result JnlInit(CAttribute* logData);
    Result JnlCreate();
    bool JnlIsClean() const;
    Result JnlReplay();
    // A null buffer writes zeros.
    Result JnlWriteBytes(uint64_t offset, const void* data, uint32_t length);
    Result JnlReadBytes(uint64_t offset, void* buffer, uint32_t length);
    Result JnlEndTransaction();
    Result JnlAbortTransaction();
    // Before the first transaction: $LogFile holding an empty NTFS log
    // becomes an empty journal (not inside a write, which the reset, reading
    // and syncing bitmap windows, would pull the buffer from under).
    Result JnlTakeOver();
    // Whether a committed block not yet written home lies in
    // [offset, offset + length): one that would land over data written
    // there straight to the device.
    bool JnlCommittedIn(uint64_t offset, uint64_t length) const;
    // The same for a block of the open transaction or a committed one.
    bool JnlHoldsIn(uint64_t offset, uint64_t length) const;
    Result JnlFlush();
    // Ends open work and returns every journal member to zero; with
    // `fillLog` a clean journal that reached the disk leaves $LogFile all
    // 0xFF, the empty log Windows expects. Answers the failure of that
    // reset (the journal is closed all the same).
    Result JnlClose(bool fillLog = false);
    bool JnlInvalid() const { return (m_Jnl.flags & CBlockJournal::kInvalid) != 0; }
    // The journal's place and the volume's blocks.
    Result JournalAreaIo(uint64_t pos, void* buffer, uint32_t length, bool write) override;
    Result JournalWriteHeader(const uint8_t* header, uint32_t length, uint32_t flags) override;
    Result JournalReadHome(uint64_t offset, void* buffer, uint32_t length) override;
    Result JournalWriteHome(uint64_t offset, const void* buffer, uint32_t length,
                            bool replay) override;
    bool JournalHomeValid(uint64_t offset, uint32_t length) override;
    // Now in the on-disk form (100 ns since 1601); 0 without a time source.
    int64_t CurrentTime() const;

    // LZNT1 glue with the volume's work space and frame cache.
    Result NTFSCompress(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t dstLength,
                        uint32_t* outLength);
    Result NTFSDecompress(uint8_t* dst, uint32_t dstLength, const uint8_t* src, uint32_t srcLength,
                          uint32_t* outLength);
    // True when the cache holds `frame` of the file; hands out the entry,
    // invalid until the caller stores what it read.
    bool GetCompressedCache(const CFileMFTRecord* file, int64_t frame, uint8_t* compressed,
                            uint32_t* allocated, COMPESSED_FRAME** cache);
    // Frees the glue's buffers (teardown).
    void FreeCompression();

    // Boot sector and geometry. With `backup` a failed sector 0 is retried
    // from its copy at the device's end (ReadEndBoot) and *backup tells
    // which was taken; with `copy` the accepted sector is copied out.
    // `takeBackup` (with `backup`) goes to the copy without trying sector 0.
    // m_BootAt is where the accepted sector lies.
    Result InitFromBoot(bool* backup, uint8_t* copy, bool takeBackup = false);
    // Where the copy of `boot` lies: in the sector after its total sectors,
    // the volume's last sector on a device it fills.
    static uint64_t BackupBootAt(const uint8_t* boot);
    // The bytes of a volume on a device of `bytes` in this volume's
    // sectors: its whole sectors, less the last one, which holds the copy.
    uint64_t VolumeBytesOn(uint64_t bytes) const {
        const uint64_t sectors = bytes >> m_SectorBits;
        return sectors != 0 ? (sectors - 1) << m_SectorBits : 0;
    }
    // The copy of a boot sector as a volume that fills the device keeps it,
    // when sector 0 cannot tell where: the device's last sector of the size
    // a boot sector there names (512 to 4096 bytes), else its last 512
    // bytes. *at is where it was read; false when nothing could be.
    bool ReadEndBoot(uint8_t* boot, uint64_t* at);
    // Whether a 512-byte sector is an NTFS boot sector this driver mounts.
    bool CheckNTFSBoot(const uint8_t* boot, bool trace = true);
    // Whether a boot sector can be trusted over a copy that differs: one
    // the driver mounts, its jump and the fields NTFS keeps zero intact,
    // $MFT and $MFTMirr at distinct clusters after the boot sector, the
    // volume and its copy inside the device, record 0 at the $MFT cluster
    // naming that cluster as its first and a sound record at $MFTMirr's.
    bool BootSectorSound(const uint8_t* boot);
    // Whether a boot sector gives the geometry this mount loaded with,
    // $MFT and $MFTMirr where their loaded records start.
    bool BootMatchesMount(const uint8_t* boot);
    // Both boot sectors as the device holds them, judged.
    Result JudgeBootCopies(NtfsBootCopies* copies);
    // A writable mount whose boot sectors differ restores the one that
    // cannot be trusted from the one that can; when neither can, nothing
    // is written, and a copy that names another geometry keeps the volume
    // read-only until it is checked.
    Result MendBootCopies();
    // Releases everything the mount loaded.
    void Dtor();

    // System files at mount; each answers kErrInconsistent for a malformed
    // one. LoadMFT: mode 0 all, 1 record, runs and counts, 2 the record
    // bitmap and the sub-records.
    Result LoadMFT(int mode);
    Result LoadMFTMirr();
    Result LoadLog(bool useJournal, bool* empty, bool* replayed);
    // The driver journal of $LogFile's data: replayed when needed, active
    // with the option on a writable volume, closed otherwise.
    Result OpenJournal(CAttribute* data, bool useJournal, bool* empty, bool* replayed);
    Result LoadVolume();
    Result LoadBad();
    Result LoadBitmap(bool recogniseOnly);
    Result LoadAttrDef();
    Result LoadUpcase();
    Result LoadExtend(CFileMFTRecord* extend);
    // The stores of NTFS 3.x: $Secure is needed, $ObjId and $Reparse are
    // opened when $Extend names them.
    Result LoadSecure();
    Result LoadObjId();
    Result LoadReparse();
    // which: 1 security, 2 object ids, 4 reparse points.
    void DestroyStores(uint32_t which);
    void CloseExtendRecords();
    // Creates the root directory object on first use.
    Result OpenRoot();
    // The information of a directory entry, from its key; reparse points
    // and special files read their record.
    void Entry2Info(const uint8_t* entry, FileInfo* info);
    // "/"-separated path of a $FILE_NAME value from the root, in a buffer
    // of the memory manager; kErrInconsistent for a cycle or a nameless
    // parent.
    Result GetFullPath(api::IMessage* sink, const uint8_t* fileName, char** path, uint32_t* length);
    // Forgets $MFT's record and runs (a retry through $MFTMirr).
    void DropMftRecord();
    // The $AttrDef entry of `type`, null when absent or not loaded.
    const uint8_t* QueryAttrDefEntry(uint32_t type) const;

    // The metadata cluster map (metabmntfs.cpp): the work of
    // NtfsGetVolumeMetaBitmap on this temporary, unmounted object. Errors
    // count records, attributes and runs that could not be taken.
    Result GetVolumeMetaBitmap(api::IDeviceRWBlock* device, api::IMessage* sink, bool includeAll,
                               uint8_t** bitmap, uint64_t* bits, uint32_t* clusterShift,
                               uint32_t* errors);
    // Marks one base record's non-data attributes (all with includeAll;
    // always all below record 16) in the map.
    Result MarkRecord(uint32_t number, api::IMessage* sink, uint8_t* map, CFileMFTRecord* rec,
                      CAttribute* attr, bool includeAll, uint32_t* errors);
    // Marks every file below a directory of the $Extend tree.
    Result MarkExtend(uint32_t number, api::IMessage* sink, uint8_t* map, CFileMFTRecord* rec,
                      CAttribute* attr, uint32_t* errors, uint32_t* entries);

    // Control codes (fsctl.cpp, ntfs_resize.cpp). The request being served
    // is kept in m_Request; handlers read their arguments only from it.
    struct IoRequest {
        const uint8_t* in;
        uint64_t inLength;
        uint8_t* out;
        uint64_t outLength;
        size_t* returned;
        uint64_t code;
        CFSObject* object;
        CFileMFTRecord* record;
        CDirNtfs* parent;
    };
    // The record (loaded) of an open file or directory object of this
    // volume, with its parent directory; null for anything else.
    CFileMFTRecord* CastFsObject(CFSObject* object, CDirNtfs** parent);
    Result OnGetFsType();
    Result OnGetVolumeBitmap();
    Result OnGetFsVersion();
    Result OnGetBytesPerVolume();
    Result OnGetVolumeLcn2Lbo();
    Result OnGetVolumeLbo2Lcn();
    Result OnGetDirty();
    Result OnSetDirty();
    Result OnClearDirty();
    Result OnGetVolumeInfo();
    Result OnGet8Dot3();
    Result OnGetBadBlocks();
    Result OnGetMftZone();
    Result OnGetNtfsInfo();
    Result OnQueryFsExtend();
    Result OnFsExtend();
    Result OnQueryFsShrink();
    Result OnFsShrink();
    Result OnFsResetLog();
    // Code 32: free clusters and the MFT zone, file tails and free records,
    // short names, as the request's flags say.
    Result OnFsWipe();
    // The fill's bytes (zeros without one) over the clusters, in pieces of
    // the buffer; a failed write is reported and the wipe goes on.
    // kErrCancelled on a break.
    Result WipeClusters(api::IMessage* sink, uint64_t first, uint64_t count, uint8_t* buffer,
                        uint32_t bufferClusters, void (*fill)(unsigned char*, unsigned long));
    // Per-file codes (fsctl_file.cpp): the object, its record and parent
    // are in m_Request.
    Result OnGetRetrievalPointers();
    Result OnGetCompression();
    Result OnSetCompression();
    Result OnGetSparse();
    Result OnSetSparse();
    Result OnGetSecurityDesc();
    Result OnSetSecurityDesc();
    Result OnGetTimes();
    Result OnSetTimes();
    Result OnIsMetaFile();
    Result OnGetObjectId();
    Result OnSetShortName();
    Result OnSetObjectId();
    Result OnDeleteObjectId();
    Result OnGetSizes();
    Result OnSetValidData();
    Result OnSetZeroData();
    Result OnGetAttributes();
    Result OnGetReparsePoint();
    Result OnSetAttributes();
    Result OnGetStreams();
    Result OnSetStreams();
    Result OnReadStream();
    Result OnWriteStream();
    Result OnCreateStream();
    Result OnDeleteStream();
    Result OnSetStreamSize();
    Result OnGetRawRecord();
    Result OnGetRawRecordNum();
    // Whole-MFT listings (fsctl_names.cpp).
    Result OnGetNtfsEntriesCount();
    Result OnGetNtfsNames();
    // Adds the record numbers of $Extend's entries (DOS names aside).
    Result EnumerateExtend(std::set<uint32_t>* records);
    // Objects OpenByID hands out hang under no open directory, yet they
    // are valid handles for the per-file codes until they are destroyed.
    std::set<const void*> m_DetachedObjects;
    void ForgetDetachedObject(const void* object) { m_DetachedObjects.erase(object); }
    // Makes $Bitmap and $BadClus:$Bad, the boot sectors and the geometry
    // follow a new size in bytes (the backup boot sector included).
    Result ResizeMeta2(const uint64_t& newSize, const t_BadBlock* bad);
    // Why the volume may not be resized now (0 when it may); the message
    // goes to the sink.
    Result CheckResizable(api::IMessage* sink);
    IoRequest m_Request{};

    api::IBaseMemoryManager* Memory() const { return GetMemMgr(); }
    api::IDeviceRWBlock* Device() const { return m_pDevice; }

    // Geometry from the boot sector.
    uint64_t m_VolumeBytes = 0;
    uint64_t m_DeviceBytes = 0;
    uint32_t m_RecordSize = 0;
    uint32_t m_SectorSize = 0;
    uint32_t m_IndexSize = 0;
    uint32_t m_ClusterSize = 0;
    uint32_t m_ClusterMask = 0;
    int32_t m_ClusterNegMask = 0;
    uint32_t m_BlockSize = 0;
    uint32_t m_ClustersPerRecord = 0;
    uint8_t m_SectorBits = 0;
    uint8_t m_ClusterBits = 0;
    uint8_t m_RecordBits = 0;
    uint8_t m_BlockBits = 0;
    uint32_t m_MftLcn = 0;
    uint32_t m_MftMirrLcn = 0;
    uint32_t m_TotalClusters = 0;
    uint32_t m_UsedRecords = 0;
    uint32_t m_TotalRecords = 0;
    uint32_t m_State = 0;
    rb_node* m_Records = nullptr;
    int32_t m_RecordKeep = 0;
    CFileMFTRecord* m_MftRecord = nullptr;
    uint32_t m_MirrorRecords = 4;
    CAttribute* m_MirrorData = nullptr;
    CAttribute* m_BitmapData = nullptr;
    CAttribute* m_BadData = nullptr;
    uint32_t m_BadClusters = 0;
    uint32_t m_BadRuns = 0;
    uint8_t* m_RecordBuffer = nullptr;
    uint32_t m_LogVersion = 0;
    uint16_t m_NtfsVersion = 0x0300;
    uint16_t m_LabelLength = 0;
    uint16_t* m_Label = nullptr;
    uint64_t m_Serial = 0;
    CFileMFTRecord* m_VolumeRecord = nullptr;
    uint8_t* m_AttrDef = nullptr;
    uint32_t m_AttrDefCount = 0;
    uint32_t m_UpcaseKind = 0;
    uint16_t* m_UpcaseTable = nullptr;  // the loaded table m_Upcase points at
    // $MFT's $BITMAP, read and written by m_MftBitmap; owned by the volume.
    CAttribute* m_MftBitmapData = nullptr;
    uint32_t m_NextClusterHint = 0;
    // Clusters from here on are not discarded: a shrink cuts them off anyway.
    uint64_t m_DiscardEnd = UINT64_MAX;
    // The device answered that it cannot copy inside itself.
    bool m_NoDeviceCopy = false;
    uint64_t m_NextRecordHint = kNtfsFirstUserRecord;
    uint32_t m_JnlResizeStep = 0x19000000;
    // Records 11 to 15: bit i for record 11 + i taken; built on first use.
    uint8_t m_ReservedMask = 0;
    uint8_t m_NextReserved = 0;
    uint8_t m_ReservedBuilt = 0;
    int32_t m_TxDepth = 0;
    // The hibernation check runs once, before the first write.
    uint8_t m_HiberChecked = 0;
    uint8_t m_Hibernated = 0;
    uint64_t m_TxCount = 0;
    DListNode m_DirtyRecords;
    // A record was queued since the last flush of the list.
    bool m_RecordsModified = false;
    bool m_JournalActive = false;
    // Each pass of FlushDirtyRecords writes a listed file once.
    uint32_t m_FlushPass = 0;
    CRunMapperT<uint32_t>* m_PendingFrees = nullptr;
    bool m_ResizingMft = false;
    CRunMapperT<uint32_t>* m_PendingDiscards = nullptr;
    int32_t m_OpenDirs = 0;
    int32_t m_OpenFiles = 0;
    uint32_t m_OpenEnums = 0;
    // The device is smaller than the file system and its backup sector.
    bool m_DeviceShort = false;
    // Where the boot sector the mount took lies: 0, or its copy's place.
    uint64_t m_BootAt = 0;
    // $MFT's runs are being loaded: a record they do not map yet is not
    // looked up through them again.
    bool m_LoadingMftRuns = false;
    CWndBitmap* m_MftBitmap = nullptr;
    CWndBitmap* m_ClusterBitmap = nullptr;
    uint8_t* m_PairBuffer = nullptr;  // two record sizes
    const uint16_t* m_Upcase = nullptr;
    uint32_t m_ObjIdRecord = 0;
    uint32_t m_QuotaRecord = 0;
    uint32_t m_ReparseRecord = 0;
    CNtfsSecurityManager* m_Security = nullptr;
    CNtfsObjIdManager* m_ObjIds = nullptr;
    CNtfsReparseManager* m_Reparse = nullptr;
    COMPESSED_FRAME m_FrameCache{0, 0, 0, -1, nullptr, nullptr, 0, 0, 0, 0};
    void* m_LzntWorkspace = nullptr;
    uint64_t m_LzntLevel = 0;

    // Until the attribute objects hold them: $MFT's data, the runs of
    // $BadClus:$Bad and of $MFTMirr's data (each null when not loaded).
    NtfsMftData m_MftData;
    CRunMapperT<uint32_t>* m_BadList = nullptr;
    CRunMapperT<uint32_t>* m_MirrorRuns = nullptr;

    // The driver journal and its place; all zero while none is open. The
    // active flag is m_JournalActive.
    CBlockJournal m_Jnl;
    uint64_t m_JnlOffset = 0;
    // While $LogFile moves: the new place of its first run, where the
    // journal's lists and header are written too, so that a mount finds
    // the committed move whichever place record 2 names (0: none).
    uint64_t m_JnlMirror = 0;
    // How far into $LogFile the journal wrote, when it took over a blank
    // one (0: not known): a close makes only that much blank again.
    uint64_t m_JnlDirtyEnd = 0;
    uint32_t m_JnlArea = 0;
    // $LogFile holds a clean journal header of ours while the journal is
    // not kept: a clean close gives Windows its empty log back.
    bool m_JnlResetLog = false;
    // The volume's Flush is writing out: clusters given back may be freed.
    bool m_FreesDue = false;

    // Files unlinked while open (orphans.cpp). The chain on disk starts in
    // the "Orphan" stream of record 7, held in m_BootRecord while the chain
    // is open; m_Orphans lists the chained files in memory, newest first.
    // InitOrphans deletes what a crash left chained; AddOrphan and
    // RemoveOrphan keep the chain as the file records' flush asks.
    Result InitOrphans();
    Result AddOrphan(CFileMFTRecord* file);
    Result RemoveOrphan(CFileMFTRecord* file);
    Result OpenBootRecord();
    Result DropOrphanStream();
    // Teardown: lets record 7 go without writing it.
    void CloseOrphans();
    // A writable mount rewrites $MFTMirr when it is behind sound $MFT
    // records.
    Result MendMirror();
    CFileMFTRecord* m_BootRecord = nullptr;
    DListNode m_Orphans{&m_Orphans, &m_Orphans, nullptr};

    // $LogFile replay at mount. A sound log of Windows that needs recovery
    // is only analysed while the system files load (writes suppressed);
    // once the root is open and Windows is known not to be hibernated the
    // volume is loaded again with the replay allowed, then once more from
    // what the replay wrote.
    Result ReplayLogAtMount(uint64_t flags, uint64_t* status);
    bool m_LogReplayPending = false;
    bool m_LogReplayNow = false;
    bool m_LogReplayDone = false;
    bool m_LogReplayNeedsCheck = false;

protected:
    CFileSystemNtfs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                    api::IBaseLog* log);
    ~CFileSystemNtfs() override;

    // One device range of a record.
    struct Piece {
        uint64_t offset;
        uint32_t length;
    };
    // The device pieces of record `number`; kErrInconsistent when $MFT's
    // runs do not map it.
    Result LocateRecord(uint32_t number, Piece* pieces, uint32_t* count);
    // The device pieces of [offset, offset + length) of a run-mapped stream.
    Result LocateBytes(const CRunMapperT<uint32_t>* runs, uint64_t offset, uint32_t length,
                       Piece* pieces, uint32_t capacity, uint32_t* count);
    // One piece of a record read, through the record cache when it is on;
    // the same result as ReadWriteBytes.
    Result ReadRecordBytes(uint64_t offset, uint32_t length, uint8_t* out);
    struct RecordCacheSlot {
        uint64_t block;
        uint64_t start;  // device offset of the bytes held
        uint32_t bytes;  // 0: holds nothing
        uint8_t* data;   // the whole block, valid from start
    };
    RecordCacheSlot* m_recordCache = nullptr;
    uint32_t m_recordCacheSlots = 0;
    uint64_t m_recordCacheLastMiss = 0;
    static constexpr uint32_t kSpareRecords = 16;
    void* m_spareObjects[kSpareRecords] = {};
    uint32_t m_spareObjectCount = 0;
    uint8_t* m_spareImages[kSpareRecords] = {};
    uint32_t m_spareImageCount = 0;
    uint32_t m_spareImageSize = 0;
    const api::IDeviceRWBlock* m_recordCacheDevice = nullptr;
    // Grows $MFT's sizes when a record at or past m_UsedRecords is written.
    Result GrowMftFor(uint32_t number);
    // Puts m_MftData's data and valid sizes into $MFT's $DATA header and
    // lists the record as dirty.
    void StoreMftSizes();
    Result WriteBoot(uint8_t* boot);
    Result BackupPlace(const uint8_t* boot, uint64_t* at);
    // A volume smaller than its device (a resize whose device is not cut
    // yet) also keeps the device's last sector in step with `boot`, where
    // readers of a damaged volume look for the copy; only when a copy of
    // this volume lies there already: anything else is not the volume's
    // to write.
    Result KeepEndCopy(const uint8_t* boot);
    // A resize's boot sectors: the backup, at its new place, straight to
    // the device and flushed; sector 0 through the journal when it is on,
    // so that it commits with the transaction it belongs to.
    Result WriteResizedBoot(uint8_t* boot);
    bool IsHibernated();
    Result UpdateVolume(const uint16_t* label, uint32_t length, bool setLabel, VolumeState state,
                        uint32_t* stored, bool* changed);
    // The work of ResizeMft inside its transaction.
    Result GrowMft(CAttribute* data, uint32_t records);
    // The first of records 11 to 15 free for $MFT; kErrFormatLimit when
    // none is.
    Result FindReservedRecord(uint64_t* number);
};

// Reports `code` with the source position through the log and returns it.
#define NTFS_FAIL(log, code)                                         \
    ([&](api::IBaseLog* l_, Result c_) {                             \
        if (l_ != nullptr)                                           \
            l_->Error(static_cast<int32_t>(c_), __FILE__, __LINE__); \
        return c_;                                                   \
    }((log), (code)))

}  // namespace VOZD
