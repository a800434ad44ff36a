// The exFAT volume, its directories and files. Metadata is read and written
// in blocks of at most 4096 bytes through small splay-tree caches: one for
// the FAT on the volume, one per open directory. Open objects are found by
// position (parent's first cluster << 32 | offset of the file entry) and by
// a 32-bit object number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/message.h"
#include "vozd/src/containers.h"
#include "vozd/src/exfat/exfat_format.h"
#include "vozd/src/fs_object.h"

namespace VOZD {

class CFileSystemExFat;
class CDirExFat;
class CFileExFat;

// ---- block cache and transfers --------------------------------------------

// The header of one cached block: a splay-tree node. Bit 0 of `data` is the
// changed mark.
struct exFatBuf {
    exFatBuf* left;
    exFatBuf* right;
    uint32_t key;
    uint64_t offset;  // device byte offset, a multiple of the block size
    uintptr_t data;

    uint8_t* Data() const { return reinterpret_cast<uint8_t*>(data & ~uintptr_t{1}); }
    bool IsChanged() const { return (data & 1) != 0; }
};

struct TreeRoot {
    exFatBuf* root = nullptr;
    size_t count = 0;
    size_t max = 0;
    size_t hits = 0;
};

// Splays `*tree` top-down on `key`: the key's node, or the last one
// visited, becomes the root. True when the key is present.
template <class K>
bool splay_splay(exFatBuf** tree, K key);

enum RW_CMD : uint32_t { RW_READ = 0, RW_WRITE = 1 };

// GetBuffer flags.
inline constexpr uint32_t kExFatBufNew = 1;     // do not read, fill with zeros
inline constexpr uint32_t kExFatBufChange = 2;  // the caller will change it

// Device write flag passed with boot and flush writes.
inline constexpr uint32_t kExFatWriteThrough = 0x1000;
// Mount flag: metadata is written in a fixed order at each operation's end.
inline constexpr uint64_t kExFatMountOrdered = 0x8000000;
// Out flag of Init: two FATs.
inline constexpr uint64_t kExFatOutTwoFats = 0x1000000;

// GetMap flags.
inline constexpr uint32_t kExFatMapAllocate = 0x1;
inline constexpr uint32_t kExFatMapMemoryOnly = 0x8;

// ---- open-object registry -------------------------------------------------

// Carried by every open directory and file.
struct exFatNamePos {
    rb_node posNode;
    uint64_t pos = 0;  // the object's id
    rb_node idNode;
    uint32_t id = 0;
    bool isDir = false;
    CFSObject* object = nullptr;
    FsListNode list;  // the volume's dirty-object list
};

// ---- the volume -----------------------------------------------------------

class CFileSystemExFat : public CFileSystem {
public:
    // State flags.
    static constexpr uint64_t kMounted = 0x1;
    static constexpr uint64_t kReadOnly = 0x2;
    static constexpr uint64_t kQuiet = 0x8;
    static constexpr uint64_t kMainBootValid = 0x10;
    static constexpr uint64_t kBackupBootValid = 0x20;
    static constexpr uint64_t kNoDiscard = 0x200;
    static constexpr uint64_t kIdsWrapped = 0x800;
    static constexpr uint64_t kClosingDirty = 0x2000;
    static constexpr uint64_t kSignatureRepaired = 0x20000000;
    static constexpr uint64_t kDirty = 0x80000000;

    static CFileSystemExFat* New(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                 api::ITime* time, api::IBaseLog* log);

    // CFileSystem (volume: exfat_volume.cpp; IoControl: exfatctl.cpp).
    void Destroy() override;
    Result Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                uint64_t* status) override;
    Result ReInit(uint64_t flags, uint64_t* status) override;
    Result Flush(bool unused) override;
    Result GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* bytesPerCluster,
                         void* serial, uint32_t serialSize, uint32_t* serialLength,
                         uint8_t labelKind, void* label, uint32_t labelSize, VolumeState* state,
                         uint32_t* bytesPerSector) override;
    Result SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                         const void* label, VolumeState state) override;
    Result IoControl(uint64_t code, const void* in, size_t inLength, void* out, size_t outLength,
                     size_t* returned) override;
    Result OpenByID(uint64_t id, CFSObject** out, bool followLink) override;
    const char* GetFsName() const override;

    // ---- mount and boot region (exfat_volume.cpp) ----
    Result InitFromBoot();
    void SaveBootInMembers(const exFATBoot* boot);
    void SetupBlocks();
    void SetupEraseBlock();
    void TraceFatInfo(const exFATBoot* boot, uint64_t deviceSectors, uint32_t deviceSectorSize);
    Result LoadUpCase(const exFatDirEntry* entry, bool fallBack);
    Result UpdateBootFlags();
    Result UpdateBoot();
    Result FlushFlags(bool close);
    uint32_t GetNextId();
    exFatNamePos* FindNameById(uint32_t id);
    exFatNamePos* FindNameByPos(uint64_t pos);
    // kind 0: a file, > 0: a directory, < 0: either.
    CFSObject* FindFcbByPos(uint64_t pos, int kind);
    // Links a name into the two trees (a key already there is not added).
    void InsertName(exFatNamePos* name);
    void RemoveName(exFatNamePos* name);
    Result GetVolumeMetaBitmap(api::IDeviceRWBlock* device, api::IMessage* sink, uint8_t** bitmap,
                               uint64_t* bits, uint32_t* clusterShift, uint64_t* errors);
    Result MarkDir(CDirExFat* parent, uint32_t offset, uint8_t* bitmap, uint64_t firstHeapBit,
                   uint64_t* errors);
    // The root reader of the mount.
    static Result OnReadRoot(CDirExFat* dir, const exFatDirEntry* entry, uint32_t offset,
                             void* context, bool* stop);
    // The dirty-object list.
    void AddDirty(exFatNamePos* name);
    void RemoveDirty(exFatNamePos* name);

    // ---- clusters, FAT and cache (exfat_cache.cpp) ----
    Result GetBuffer(uint64_t offset, uint32_t key, uint32_t flags, uint8_t** byte, uint32_t* left,
                     TreeRoot* tree, exFatBuf** spare, exFatBuf** header);
    void eBufSetDirty(exFatBuf* header);
    // Writes every changed block of a cache; with `release` frees them all.
    Result FlushTree(TreeRoot* tree, bool release);
    void FreeTree(TreeRoot* tree, exFatBuf** spare);
    // `hint` (may be null) carries the FAT block the caller read last: pass
    // it back on the next call, release it with ReleaseFatHint at the end.
    Result GetFAT(uint32_t cluster, uint32_t* value, exFatBuf** hint);
    void ReleaseFatHint(exFatBuf** hint);
    Result SetFAT(uint32_t cluster, uint32_t value, uint32_t* old);
    Result StoreRun(uint32_t firstVcn, uint32_t endVcn, CRunMapperT<uint32_t>* map);
    Result LoadRun(uint32_t firstCluster, uint32_t count, CRunMapperT<uint32_t>* map,
                   uint32_t* loaded);
    Result LoadRuns(const exFatDirEntry* stream, CRunMapperT<uint32_t>* map);
    Result QueryLengthOfChain(uint32_t firstCluster, uint32_t maxCount, uint32_t* count,
                              uint32_t* last);
    Result LookForFreeSpace(uint32_t hint, uint32_t count, uint32_t* first, uint32_t* length,
                            uint32_t flags);
    Result AllocateClusters(uint32_t firstVcn, uint32_t hint, uint32_t count, uint32_t extra,
                            CRunMapperT<uint32_t>* map, uint32_t* first);
    void DeAllocateClusters(CRunMapperT<uint32_t>* map, uint32_t firstVcn, bool discard,
                            CDirExFat* dir);
    Result DeAllocateChain(const exFatDirEntry* stream);
    void DiscardClusters(uint32_t first, uint32_t count);
    Result ReadWriteRun(CRunMapperT<uint32_t>* map, void* reserved, uint64_t offset, uint64_t count,
                        void* buffer, RW_CMD cmd, uint64_t* done);
    Result ReadWriteClusters(uint32_t first, uint32_t count, void* buffer, RW_CMD cmd);
    Result ReadWriteSectors(uint64_t first, uint32_t count, void* buffer, RW_CMD cmd,
                            uint32_t writeFlags);
    Result Zero(CRunMapperT<uint32_t>* map, uint64_t offset, uint32_t firstCluster);
    void MarkFsError();
    Result FlushFsMeta();
    // Reports a failure to the log and hands it back.
    Result Report(Result code, int line) const;

    // ---- entry sets (exfat_dir.cpp) ----
    Result EntryToInfo(CDirExFat* dir, const exFatDirEntry* file, uint32_t left, uint32_t offset,
                       bool name, FileInfo* info);
    Result UpdateEntry(CDirExFat* dir, exFatBuf* header, exFatDirEntry* file, uint32_t left,
                       uint32_t offset, const FileInfo* info, uint32_t flags);
    Result UpdateEntryEx(CDirExFat* dir, exFatBuf* header, exFatDirEntry* file, uint32_t left,
                         uint32_t offset, const uint16_t* attributes, const uint64_t* creation,
                         const uint64_t* lastWrite, const uint64_t* lastAccess);

    // ---- geometry and state, for the objects, the formatter and the checker ----
    api::IBaseMemoryManager* MemMgr() const { return m_pMemMgr; }
    uint32_t ClusterSize() const { return m_clusterSize; }
    uint32_t SectorSize() const { return m_sectorSize; }
    uint32_t BlockSize() const { return m_blockSize; }
    uint32_t ClusterCount() const { return m_clusterCount; }
    uint8_t ClusterShift() const { return m_clusterShift; }
    uint64_t ClusterOffset(uint32_t cluster) const {
        return m_clusterBase + (uint64_t(cluster) << m_clusterShift);
    }
    bool IsValidCluster(uint32_t cluster) const {
        return cluster >= 2 && uint64_t(cluster) < uint64_t(m_clusterCount) + 2;
    }
    uint64_t State() const { return m_state; }
    bool IsReadOnly() const { return (m_state & kReadOnly) != 0; }
    const uint16_t* UpCase() const { return m_upcase; }
    CDirExFat* Root() const { return m_root; }
    CWndBitmap* Bitmap() const { return m_bitmap; }
    uint16_t* NameBuffer() { return m_nameBuffer; }

protected:
    CFileSystemExFat(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                     api::IBaseLog* log);
    ~CFileSystemExFat() override;

    friend class CDirExFat;
    friend class CFileExFat;
    friend class CExFatFormat;
    friend class CCheckExFat;

public:
    // Fields, in the order of the volume's record; the formatter, checker
    // and control codes read them directly.
    api::IBaseMemoryManager* m_pMemMgr;
    CDirExFat* m_root = nullptr;
    uint32_t m_eraseBlock = 0;
    bool m_metaChanged = false;
    uint64_t m_deviceSize = 0;
    uint64_t m_partitionOffset = 0;
    uint64_t m_volumeSize = 0;
    uint32_t m_sectorSize = 0;
    uint32_t m_clusterSize = 0;
    uint32_t m_blockSize = 0;
    uint32_t m_sectorsPerBlock = 0;
    uint32_t m_blocksPerCluster = 0;
    uint32_t m_bootEraseBlock = 0;
    uint32_t m_clustersPerEraseBlock = 0;
    uint8_t m_clusterShift = 0;
    uint8_t m_bytesPerSectorShift = 0;
    uint8_t m_sectorsPerClusterShift = 0;
    uint8_t m_blockShift = 0;
    uint8_t m_numberOfFats = 0;
    uint8_t m_percentInUse = 0;
    uint32_t m_fatOffset = 0;
    uint32_t m_fatLength = 0;
    uint32_t m_clusterHeapOffset = 0;
    uint32_t m_clusterCount = 0;
    uint32_t m_rootCluster = 0;
    uint32_t m_serial = 0;
    uint8_t m_revisionMinor = 0;
    uint8_t m_revisionMajor = 0;
    uint8_t m_volumeFlags = 0;
    uint64_t m_state = 0;
    uint64_t m_fatStart = 0;   // device byte offset of the first FAT
    uint64_t m_fat2Start = 0;  // of the second FAT, when there are two
    uint64_t m_fatEnd = 0;     // byte offset just past the last FAT
    uint64_t m_fatBytes = 0;
    // Byte offset of cluster 0: heap offset - (2 << m_clusterShift).
    uint64_t m_clusterBase = 0;
    TreeRoot m_fatCache;
    exFatBuf* m_spare = nullptr;
    uint8_t* m_clusterBuffer = nullptr;
    uint8_t* m_smallBuffer = nullptr;  // 512 bytes
    uint32_t m_labelOffset = 0xFFFFFFFF;
    uint16_t* m_upcase = nullptr;  // 65536 entries
    CWndBitmap* m_bitmap = nullptr;
    CRunMapperT<uint32_t>* m_bitmapRuns = nullptr;
    uint64_t m_rootAccess = 0;
    uint64_t m_rootWrite = 0;
    uint64_t m_rootChange = 0;
    uint16_t m_nameBuffer[kExFatMaxName + 1] = {};
    rb_node* m_posTree = nullptr;
    rb_node* m_idTree = nullptr;
    uint32_t m_lastId = 1;
    FsListNode m_dirtyList;

    // ---- volume helper's own fields (exfat_volume.cpp) ----
    // A trace line at `mask` (nothing without a log).
    void Trace(uint32_t mask, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    // Copies the main boot region over the backup.
    Result CopyBootToBackup();
    // Marks the clusters of a chain in a metadata bitmap (see MarkDir).
    Result MarkChain(uint32_t first, uint64_t length, bool noFatChain, uint8_t* bitmap,
                     uint64_t firstHeapBit, uint64_t* errors, uint32_t* clusters,
                     uint32_t maxClusters, uint32_t* count);
    void ReleaseVolumeMemory();
    // Before the first write past the boot regions: VolumeDirty is set on
    // disk; a clean close clears it again.
    void MarkVolumeInUse();
    // The device the volume writes through: refuses writes in read-only
    // state and marks the volume in use on its first write.
    class CWriteGuard;
    CWriteGuard* m_writeGuard = nullptr;
    bool m_inUseMarked = false;
    // ---- cache helper's own fields (exfat_cache.cpp) ----
    // ---- control-code helper's own fields (exfatctl.cpp) ----
    // The call being served (one at a time per volume).
    const uint8_t* m_ioIn = nullptr;
    size_t m_ioInLength = 0;
    uint8_t* m_ioOut = nullptr;
    size_t m_ioOutLength = 0;
    size_t* m_ioReturned = nullptr;
    uint64_t m_ioCode = 0;
    CFSObject* m_ioObject = nullptr;
    // Clusters taken by a sieve without its file, as runs (cluster index,
    // count): used in memory, never written to the on-disk bitmap.
    CRunMapperT<uint32_t> m_sieveMarks{m_pMM, CRunMapperT<uint32_t>::kNoLimit};
    // Clears the sieve marks in `bytes`, a copy of the bitmap from byte
    // `byteOffset` on, before it is written; with `used`, sets them again
    // in bytes read back.
    void MaskSieveMarks(uint64_t byteOffset, size_t count, uint8_t* bytes, bool used) const;
    bool HasSieveMarks() const { return m_sieveMarks.Count() != 0; }
    Result IoObjectEntry(CDirExFat** parent, uint32_t* offset);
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
    Result OnFsSieve();
    Result OnTrimRange();
    Result OnGetRetrievalPointers();
    Result OnGetTimes();
    Result OnSetTimes();
    Result OnGetSizes();
    Result OnSetValidData();
    Result OnGetAttributes();
    Result OnSetAttributes();
};

// The cluster bitmap's window transfers (bitmap_operations of m_bitmap; the
// context is the volume), along m_bitmapRuns.
int32_t exFatRwBitmapRead(void* context, uint64_t& offset, size_t count, void* dst);
int32_t exFatRwBitmapWrite(void* context, uint64_t& offset, size_t count, const void* src);

// ---- directories (exfat_dir.cpp, exfat_dirops.cpp) ----------------------

// Called for each 32-byte entry; `*stop` ends the walk.
using ExFatEntryHandler = Result (*)(CDirExFat* dir, const exFatDirEntry* entry, uint32_t offset,
                                     void* context, bool* stop);

class CDirExFat final : public CDir {
public:
    using CDir::Create;
    using CDir::ReadSymLink;

    static CDirExFat* New(CFileSystemExFat* fs, CDirExFat* parent, uint64_t pos, uint32_t id);

    // CFSObject (exfat_dir.cpp).
    void Destroy() override;
    Result GetObjectInfo(FileInfo* info) override;
    Result SetObjectInfo(const FileInfo* info, uint32_t mask) override;
    uint64_t GetObjectID() const override { return m_name.pos; }
    uint64_t GetParentID(uint32_t index) const override;
    const void* GetNameByPos(uint32_t index, uint8_t* kind, uint32_t* length) const override;
    Result Flush(bool close) override;
    Result ListEa(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* length) override;
    Result SetEa(const char* name, uint32_t nameLength, const void* value, uint32_t size,
                 uint32_t flags) override;
    Result ReadSymLink(void* buffer, uint32_t size, uint32_t* length) override;
    uint64_t GetSize() override { return m_size; }

    // CDir (exfat_dirops.cpp).
    Result Open(uint8_t kind, const void* name, uint32_t length, CFSObject** out,
                FileInfo* info) override;
    Result Create(uint8_t kind, const void* name, uint32_t length, uint16_t mode, uint32_t value1,
                  uint32_t value2, const void* data, uint32_t dataLength,
                  CFSObject** inout) override;
    Result CreateDir(uint8_t kind, const void* name, uint32_t length, CDir** out) override;
    Result OpenDir(uint8_t kind, const void* name, uint32_t length, CDir** out) override;
    Result CreateFile(uint8_t kind, const void* name, uint32_t length, CFile** out) override;
    Result OpenFile(uint8_t kind, const void* name, uint32_t length, CFile** out) override;
    Result SetFileInfo(uint8_t kind, const void* name, uint32_t length, const FileInfo* info,
                       uint32_t mask) override;
    Result GetFSObjID(uint8_t kind, const void* name, uint32_t length, uint64_t* id,
                      bool followLink) override;
    Result Unlink(uint8_t kind, const void* name, uint32_t length, CFSObject* open) override;
    Result Link(CFSObject* existing, uint8_t kind, const void* name, uint32_t length) override;
    Result StartFind(CEntryNumerator** out, uint32_t options) override;
    Result FindNext(CEntryNumerator* numerator, FileInfo* info) override;
    Result GetFileInfo(uint8_t kind, const void* name, uint32_t length, FileInfo* info) override;
    Result Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                  CDir* newDir, const void* newName, uint32_t newLength) override;
    Result GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files) override;

    // Directory contents (exfat_dir.cpp).
    Result Init(const exFatDirEntry* stream, uint32_t left);
    Result ReadDir(const exFatDirEntry* stream);
    Result EnumerateEntries(uint32_t start, ExFatEntryHandler handler, void* context);
    Result GetEntryByOff(uint32_t offset, exFatDirEntry** entry, uint32_t* left, exFatBuf** header);
    Result LookForFreeEntries(uint32_t count, uint32_t* offset);
    void MarkEntriesAsUsed(uint32_t count, uint32_t offset);
    // Compare modes of FindDirEntry.
    static constexpr int kCompareFolded = 0;
    static constexpr int kCompareExact = 1;
    Result FindDirEntry(uint8_t kind, const void* name, uint32_t length, exFatDirEntry** file,
                        uint32_t* left, uint32_t* offset, uint64_t* pos, int mode);
    Result CheckSumEntry(exFatBuf* header, exFatDirEntry* file, uint32_t left, uint32_t offset,
                         bool verify);
    uint32_t QueryName(const exFatDirEntry* stream, uint32_t left, uint32_t fileOffset,
                       uint16_t* name);
    Result NameHashFull(const exFatDirEntry* file, uint32_t left, uint32_t offset, uint64_t* hash);
    Result TreeAddNameHash(const exFatDirEntry* file, uint32_t left, uint32_t offset);
    Result TreeRemoveNameHash(const exFatDirEntry* file, uint32_t left, uint32_t offset);
    bool IsNamesEqual(const exFatDirEntry* stream, uint32_t left, uint32_t offset,
                      const uint16_t* name, uint32_t length, bool exact);
    // Order 1: FAT and bitmap first, then this directory's blocks.
    Result FlushOrder(int order);
    // Writes the changed blocks of this directory.
    Result FlushBlocks();
    static Result OnReadDir(CDirExFat* dir, const exFatDirEntry* entry, uint32_t offset,
                            void* context, bool* stop);

    // Entry-set operations (exfat_dirops.cpp).
    Result CreateEx(uint8_t kind, const void* name, uint32_t length, uint16_t attributes,
                    CDirExFat* source, uint32_t sourceOffset, uint64_t initialSize, CFSObject** out,
                    uint64_t* pos);
    Result OpenEx(exFatDirEntry* file, exFatDirEntry* stream, uint32_t left, uint64_t pos,
                  CFSObject** out);
    Result UnlinkEx(exFatBuf* header, exFatDirEntry* file, uint32_t left, uint32_t offset);
    static Result OnFindNext(CDirExFat* dir, const exFatDirEntry* entry, uint32_t offset,
                             void* context, bool* stop);
    static Result OnSubDirsCount(CDirExFat* dir, const exFatDirEntry* entry, uint32_t offset,
                                 void* context, bool* stop);

    CFileSystemExFat* Volume() const { return m_fs; }
    exFatNamePos& Name() { return m_name; }
    uint32_t FirstCluster() const { return uint32_t(m_name.pos >> 32); }
    uint32_t Size() const { return m_size; }

public:
    // Fields, in the order of the directory's record.
    exFatNamePos m_name;
    uint8_t* m_deleted = nullptr;  // 64 bytes: file and stream entry
    uint32_t m_size = 0;
    uint32_t m_initSize = 0;
    CFileSystemExFat* m_fs;
    CSpBitmapMem m_entries;
    CRunMapperT<uint32_t> m_runs;
    rb_node* m_hashTree = nullptr;
    TreeRoot m_cache;
    exFatBuf* m_spare = nullptr;
    uint32_t m_highWater = 0;
    uint32_t m_firstFree = 0;
    uint32_t m_hashShared = 0;
    uint32_t m_hashNodes = 0;
    uint32_t m_hashNodesMax = 0;
    uint32_t m_firstCluster = 0;  // of this directory's data

    // ---- directory helper's own fields ----
    CDirExFat* m_parentDir = nullptr;  // the parent given at creation, for Init
    bool m_loaded = false;             // ReadDir done
    uint8_t m_streamFlags = 0;         // GeneralSecondaryFlags of the stream entry

private:
    CDirExFat(CFileSystemExFat* fs, CDirExFat* parent, uint64_t pos, uint32_t id);
    ~CDirExFat() override;
};

// The enumerator of StartFind (exfat_dirops.cpp).
class CExFatEnum final : public CEntryNumerator {
public:
    static CExFatEnum* New(api::IBaseMemoryManager* mm, CDirExFat* dir, bool skipHidden);
    void Destroy() override;
    void SetPosition(uint64_t position) override;

    static constexpr uint64_t kEnd = 0x7FFFFFF8;
    bool m_positionSet = false;
    bool m_first = true;
    bool m_skipHidden = false;
    CDirExFat* m_dir;

private:
    CExFatEnum(api::IBaseMemoryManager* mm, CDirExFat* dir, bool skipHidden);
    ~CExFatEnum() override = default;
};

// ---- files (exfat_file.cpp) -----------------------------------------------

class CFileExFat final : public CFile {
public:
    static constexpr uint32_t kRunsLoaded = 0x40000000;

    static CFileExFat* New(CFileSystemExFat* fs, CDirExFat* parent, uint64_t pos, uint32_t id);

    void Destroy() override;
    Result GetObjectInfo(FileInfo* info) override;
    Result SetObjectInfo(const FileInfo* info, uint32_t mask) override;
    uint64_t GetObjectID() const override { return m_name.pos; }
    uint64_t GetParentID(uint32_t index) const override;
    const void* GetNameByPos(uint32_t index, uint8_t* kind, uint32_t* length) const override;
    Result Flush(bool close) override;
    Result ListEa(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* length) override;
    Result SetEa(const char* name, uint32_t nameLength, const void* value, uint32_t size,
                 uint32_t flags) override;
    Result ReadSymLink(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) override;
    Result SetSize(uint64_t size, const uint64_t* validSize, uint64_t* allocatedSize) override;
    Result Read(uint64_t offset, size_t* done, void* buffer, size_t length) override;
    Result Write(uint64_t offset, size_t* done, const void* buffer, size_t length) override;
    Result GetMap(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) override;

    Result Init(const exFatDirEntry* stream, uint32_t left);
    Result Fill(uint64_t offset, uint64_t length, uint8_t byte);
    Result SetSizeEx(exFatBuf* fileHeader, exFatDirEntry* file, uint32_t left,
                     exFatBuf* streamHeader, exFatDirEntry* stream, uint64_t size,
                     const uint64_t* validSize, bool keepClusters, uint64_t* allocatedSize);
    // The file and stream entries: from the parent's cache, or the deleted
    // copy.
    Result FetchEntries(exFatBuf** fileHeader, exFatDirEntry** file, uint32_t* left,
                        exFatBuf** streamHeader, exFatDirEntry** stream);

    CFileSystemExFat* Volume() const { return m_fs; }
    exFatNamePos& Name() { return m_name; }
    CRunMapperT<uint32_t>& Runs() { return m_runs; }
    bool IsDeleted() const { return m_deleted != nullptr; }

public:
    exFatNamePos m_name;
    uint32_t m_flags = 0;
    uint8_t* m_deleted = nullptr;  // 64 bytes: file and stream entry
    CFileSystemExFat* m_fs;
    CRunMapperT<uint32_t> m_runs;
    uint32_t m_clusters = 0;

    // ---- file helper's own fields ----
    // SetObjectInfo flag: a shrink keeps the clusters past the new size
    // while the file stays open.
    static constexpr uint32_t kKeepClusters = 0x800;
    Result LoadRunsOnce(const exFatDirEntry* stream);
    Result CommitEntries(exFatBuf* fileHeader, exFatDirEntry* file, uint32_t left,
                         exFatBuf* streamHeader);
    Result ZeroRange(uint64_t offset, uint64_t length);
    Result ReleaseKeptTail();

private:
    CFileExFat(CFileSystemExFat* fs, CDirExFat* parent, uint64_t pos, uint32_t id);
    ~CFileExFat() override;
};

}  // namespace VOZD
