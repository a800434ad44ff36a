// The file tree: one volume opened through the file-system library, its
// geometry, the records of a scan and the cluster bitmap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "core/api/string.h"
#include "core/api/time.h"
#include "ite/copy_data.h"
#include "ite/copy_list.h"
#include "ite/dedup.h"
#include "ite/file_mask.h"
#include "ite/ftree_records.h"
#include "ite/ite_status.h"
#include "vozd/api/dedup_server.h"
#include "vozd/api/sp_bitmap.h"

namespace api {
class IIndexFile;
class IFileBlockDedupServer;
struct BlockID;
class IEvent;
class IThread;
class IThreadFactory;
}  // namespace api

namespace VOZD {
class CVOZD;
class CFileSystem;
class CFSObject;
class CDir;
class CFile;
struct FileInfo;
struct PreInitParams;
struct OptFormat;
}  // namespace VOZD

namespace ite {

class CProtectedRWBlock;
class CSwapRWBlock;
struct SFileList;
struct SClusterChain;
class CInPlaceRecord;
class SaveBList;
struct InPlaceJob;

// File-system type bits.
inline constexpr uint64_t kFsNtfs = 2;
inline constexpr uint64_t kFsFat16 = 4;
inline constexpr uint64_t kFsFat32 = 8;
inline constexpr uint64_t kFsExfat = 16;
inline constexpr uint64_t kFsHfsPlus = 32;
inline constexpr uint64_t kFsExt = 64;
inline constexpr uint64_t kFsLinuxSwap = 128;
inline constexpr uint64_t kFsFat12 = 512;
inline constexpr uint64_t kFsRefs3 = 0x1000;
inline constexpr uint64_t kFsXfs = 0x2000;
inline constexpr uint64_t kFsRefs1 = 0x4000;
inline constexpr uint64_t kFsBtrfs = 0x8000;
inline constexpr uint64_t kFsApfs = 0x10000;
// Every type with a driver.
inline constexpr uint64_t kFsProbeMask = 0x1F2FE;

// Tree states.
inline constexpr uint32_t kTreeEmpty = 0;
inline constexpr uint32_t kTreeScanned = 1;
inline constexpr uint32_t kTreeScannedPartial = 2;
inline constexpr uint32_t kTreeOpen = 3;

// Scan and tree flags.
inline constexpr uint64_t kScanInfoMask = 0x1F;
inline constexpr uint64_t kScanRuns = 0x2;
inline constexpr uint64_t kScanInRecordData = 0x4;
inline constexpr uint64_t kScanLinks = 0x8;
inline constexpr uint64_t kScanStreams = 0x10;
inline constexpr uint64_t kScanExclude = 0x20;
inline constexpr uint64_t kScanDelExcluded1 = 0x40;
inline constexpr uint64_t kScanBadClusters = 0x80;
inline constexpr uint64_t kScanResetJournal = 0x100;
inline constexpr uint64_t kScanWalkInfo = 0x200;
inline constexpr uint64_t kScanBitmap = 0x400;
inline constexpr uint64_t kScanPartial = 0x1000;
inline constexpr uint64_t kScanDelExcluded0 = 0x2000;
inline constexpr uint64_t kScanKeepSmallData = 0x4000;
inline constexpr uint64_t kTreeScanning = 0x8000;
inline constexpr uint64_t kScanHashes = 0x10000;
inline constexpr uint64_t kScanNoBulk = 0x100000;
inline constexpr uint64_t kScanBulk = 0x200000;
inline constexpr uint64_t kTreeKeepHiberfil = 0x400000;
inline constexpr uint64_t kTreeKeepNotValid = 0x800000;
inline constexpr uint64_t kTreeInfoWhileWalking = 0x1000000;
inline constexpr uint64_t kScanNameMask = 0xDF727F;

// Statistics of a tree.
struct FTreeStat {
    uint32_t fsType;
    uint32_t sectorSize;
    uint32_t reservedSectors;
    uint32_t clusterSize;
    uint64_t totalClusters;
    uint64_t usedClusters;
    uint32_t dirs;
    uint32_t files;
    uint32_t names;
    uint32_t excludedDirs;
    uint32_t excludedFiles;
    uint8_t reserved[8];
    uint32_t residentFiles;
    uint32_t allocatedRuns;
    uint32_t allRuns;
    uint64_t allocatedSectors;
    uint64_t allSectors;
    uint32_t dedupedFiles;
    uint32_t dedupedBlocks;
};
static_assert(offsetof(FTreeStat, usedClusters) == 24);
static_assert(offsetof(FTreeStat, residentFiles) == 60);
static_assert(offsetof(FTreeStat, allocatedSectors) == 72);
static_assert(offsetof(FTreeStat, dedupedFiles) == 88);
static_assert(sizeof(FTreeStat) == 96);

// The cluster bitmap of a tree: bit set = cluster in use.
class CIteBitmap {
public:
    using ChangeFn = void (*)(uint64_t first, uint64_t count, int32_t used, void* context);

    CIteBitmap() = default;
    CIteBitmap(const CIteBitmap&) = delete;
    CIteBitmap& operator=(const CIteBitmap&) = delete;
    ~CIteBitmap() { Clear(); }
    void Attach(api::IMemoryManager* mm, api::ILog* log) {
        m_mm = mm;
        m_log = log;
    }

    Result Init(uint64_t bits, uint32_t blockBytes, const api::bitmap_operations* ops,
                void* context);
    bool IsSetUp() const { return m_bits != nullptr; }
    void Clear();
    void SetChangeCallback(ChangeFn fn, void* context) {
        m_change = fn;
        m_changeContext = context;
    }

    uint64_t Bits() const { return m_size; }
    uint64_t Used() const { return m_bits != nullptr ? m_bits->GetOnes() : 0; }
    uint64_t Free() const { return m_bits != nullptr ? m_bits->GetZeros() : 0; }
    bool IsUsed(uint64_t bit) const;
    Result IncludeRange(uint64_t first, uint64_t count);
    Result ExcludeRange(uint64_t first, uint64_t count);
    Result GetBytes(void* dst, uint64_t offset, uint64_t count) const;
    // The first used bit at or after `from` into *start (Bits() when none);
    // answers the length of the used run there.
    uint64_t FindUsedRange(uint64_t from, uint64_t* start) const;
    api::CSpBitmap* Raw() const { return m_bits; }

private:
    // Length of the run of bits equal to `used` from `from` (at most to the end).
    uint64_t RunFrom(uint64_t from, bool used) const;
    Result Mark(uint64_t first, uint64_t count, bool used);

    api::IMemoryManager* m_mm = nullptr;
    api::ILog* m_log = nullptr;
    api::CSpBitmap* m_bits = nullptr;
    uint64_t m_size = 0;
    ChangeFn m_change = nullptr;
    void* m_changeContext = nullptr;
};

class IFileTree : public api::CMemBased<IFileTree> {
public:
    explicit IFileTree(api::IMemoryManager* mm) : api::CMemBased<IFileTree>(mm) {}

    virtual Result FillIteStatus() = 0;
    virtual int32_t Destroy() = 0;
    virtual Result Init(api::IDeviceRWBlock* device, api::IDeviceRWBlock* tmp, bool protect) = 0;
    virtual Result ScanFS(uint64_t flags, uint8_t kind, const void* excludes,
                          const void* hashPaths) = 0;
    virtual Result SetExcludeList(uint8_t kind, const void* list) = 0;
    virtual Result GetExcludeList(void* buffer, uint64_t bufferSize, uint64_t* size,
                                  uint8_t* kind) = 0;
    virtual Result GetStat(FTreeStat* stat) = 0;
    virtual Result CmpFileTree(IFileTree* other) = 0;
    virtual uint64_t FindUsedClustersRange(uint64_t first, uint64_t* start) = 0;
    virtual Result GetBitmap(uint64_t offset, uint64_t count, void* buffer) = 0;
    virtual SFileInfo* GetFileInfo(uint64_t id) = 0;
    virtual SFileInfo* GetFileInfo(uint64_t dirId, uint8_t kind, const void* name,
                                   bool caseSensitive) = 0;
    virtual Result SaveIndexFile(api::IIndexFile* file, uint32_t bitmapMode) = 0;
    virtual Result LoadIndexFile(api::IIndexFile* file, uint32_t bitmapMode) = 0;
    virtual Result EnumTree(uint64_t context, EnumTreeCallback callback, uint8_t listKind,
                            const void* pathList, uint32_t filter) = 0;
    virtual Result GetFileRWBlock(uint8_t nameKind, const void* path,
                                  api::IFileBlockDedupServer* server,
                                  api::IDeviceRWBlock** out) = 0;
    virtual Result FBDedupQueryBlocks(void* service) = 0;
    virtual ~IFileTree() = default;
    virtual Result CalcChangedFiles() = 0;

    static uint64_t GetSupportFlags(uint64_t fsType);
};

class UFileTree : public IFileTree {
public:
    UFileTree(api::IMemoryManager* mm, api::IInterface* registry, api::ILog* log, bool ownLog);
    ~UFileTree() override;
    UFileTree(const UFileTree&) = delete;
    UFileTree& operator=(const UFileTree&) = delete;

    // Whether the two 64 KiB buffers could be had; nothing runs without.
    bool IsValid() const { return workBuf != nullptr && pathBuf != nullptr; }

    // Operations of the interface.
    Result FillIteStatus() override;
    int32_t Destroy() override;
    Result Init(api::IDeviceRWBlock* device, api::IDeviceRWBlock* tmp, bool protect) override;
    Result ScanFS(uint64_t flags, uint8_t kind, const void* excludes,
                  const void* hashPaths) override;
    Result SetExcludeList(uint8_t kind, const void* list) override;
    Result GetExcludeList(void* buffer, uint64_t bufferSize, uint64_t* size,
                          uint8_t* kind) override;
    Result GetStat(FTreeStat* stat) override;
    Result CmpFileTree(IFileTree* other) override;
    uint64_t FindUsedClustersRange(uint64_t first, uint64_t* start) override;
    Result GetBitmap(uint64_t offset, uint64_t count, void* buffer) override;
    SFileInfo* GetFileInfo(uint64_t id) override { return GetFInfo(id); }
    SFileInfo* GetFileInfo(uint64_t dirId, uint8_t kind, const void* name,
                           bool caseSensitive) override;
    Result SaveIndexFile(api::IIndexFile* file, uint32_t bitmapMode) override;
    Result LoadIndexFile(api::IIndexFile* file, uint32_t bitmapMode) override;
    Result EnumTree(uint64_t context, EnumTreeCallback callback, uint8_t listKind,
                    const void* pathList, uint32_t filter) override;
    // A read-only device over one file's data (dedup_file_rw.cpp).
    Result GetFileRWBlock(uint8_t nameKind, const void* path, api::IFileBlockDedupServer* server,
                          api::IDeviceRWBlock** out) override;
    Result FBDedupQueryBlocks(void* service) override {
        return FBDedupQueryBlocks(static_cast<api::IFileBlockDedupServer*>(service), 0, nullptr);
    }
    Result CalcChangedFiles() override;

    // Volume open and close.
    Result OpenVozd(VOZD::CVOZD* volume, bool makeReadOnly);
    Result _OpenVozd();
    Result OpenVozdRaw();
    Result CloseVozd(bool deleteVolume);
    Result FlushAll();

    // Path syntax.
    Result FixPath(uint8_t kind, uint32_t length, const void* path, bool caseSensitive,
                   uint16_t* out, uint32_t outUnits, uint32_t* outLength, uint32_t* maskFlags);
    Result FixPathUTF16(uint32_t end, const uint16_t* path, bool caseSensitive, uint16_t* out,
                        uint32_t outUnits, uint32_t* outLength, uint32_t* maskFlags);
    static Result ParseParams(const uint16_t* letters, uint32_t count, uint32_t* maskFlags);

    // Lookups, record allocation and current path.
    SFileInfo* GetFInfo(uint64_t id);
    NameNode* GetNameNode(uint64_t id);
    NameNode* FindNameNode(NameNode* dir, uint8_t kind, const void* name, bool caseSensitive,
                           bool wantDir, bool wantFile);
    SFileInfo* CreateFInfo(uint64_t id);
    NameNode* GetHardLinkNode(NameNode* node);
    NameNode* GetLinkedNode(NameNode* other);
    SRecordHeader* AllocFAttrBuffer(uint16_t type, uint32_t payload);
    SRecordHeader* ReallocFAttrBuffer(SRecordHeader* record, uint32_t payload);
    SFileName* AllocFNameBuffer(uint32_t payload);
    uint8_t* GetAttrDataPointer(SFileInfo* info, SRecordHeader* record, uint64_t bytes);
    Result SetCurPath(uint8_t kind, const void* path);
    Result AddCurName(uint8_t kind, const void* name, bool addSlash);
    void CutLastName();
    Result GetFilePath(NameNode* node, bool addSlash);
    Result PrintFilePath(NameNode* node, bool logIt, const char* prefix);
    bool IsBreak();
    // The current path's length in units.
    uint32_t CurPathLength() const;

    // Security descriptors and data kept inside records.
    FAttrSecDesc* SaveSecurityDesc(const void* descriptor);
    FAttrSecDesc* GetSecurityDesc(uint32_t id);
    uint32_t CheckSecurityList();
    Result NeedSaveAsResident(uint32_t lcn, uint32_t length, SRecordHeader* record);
    Result SaveAsResident();

    // Object information.
    Result CollectVolumeInfo();
    Result CollectInfo(uint64_t scanFlags);
    Result CollectFileInfo(VOZD::CFSObject* object, NameNode* node);
    Result CollectFileData(VOZD::CFSObject* object, SNodeParsed* parsed);
    Result CollectFork(VOZD::CFSObject* object, SNodeParsed* parsed);
    Result CollectStreams(VOZD::CFSObject* object, SNodeParsed* parsed);
    Result CollectEA(VOZD::CFSObject* object, SNodeParsed* parsed);
    Result CollectSymLink(VOZD::CFSObject* object, SNodeParsed* parsed);

    // Scan.
    Result ScanNames(uint64_t scanFlags, bool fullScanNeeded);
    Result ScanDir(NameNode* parent, NameNode* node, VOZD::CDir* dir, bool recursive);
    Result ScanNtfsNames();
    Result ScanUnixNames();
    Result AddFoundFile(const VOZD::FileInfo* info, NameNode* parent, uint64_t parentId,
                        NameNode** out);
    Result AddNameEntry(FAttrFileList* list, bool isDir, uint64_t parentId, uint64_t id,
                        uint8_t kind, uint32_t length, const void* name, NameNode** out);
    struct MetaParents {
        uint32_t capacity;
        uint32_t count;
        uint64_t ids[1];
    };
    bool IsMetaParent(const MetaParents* list, uint64_t id) const;
    Result AddMetaParent(MetaParents** list, uint64_t id);
    Result FixParentList(uint8_t* buffer, MetaParents** list);
    Result FixSubdirLinks(SFileName* parentName, NameNode* node);
    Result LinkParents(SFileName* parentName, SFileInfo* info, bool relink);

    // Bitmap.
    Result IncludeToBitmap(NameNode* node);
    Result ExcludeFromBitmap(NameNode* node);
    Result ExcludeDataFromBitmap(SRecordHeader* record);
    Result ExcludeNotValidDataFromBitmap(SRecordHeader* record, uint64_t validBytes);
    Result IncludeFilesToBitmap(bool all);
    Result ExcludeFilesFromBitmap(bool all);
    Result ExcludeSpecialFiles();
    // Free clusters from `cluster` on in the copy direction, looking no
    // further than the next multiple of 8 clusters (32 from a multiple of 8).
    uint64_t FreeBlockSize(uint64_t cluster, bool backward) const;
    Result ReloadBitmap(VOZD::CFileSystem* fs, bool excludeDeduped);
    Result SetBitmap(const uint8_t* bitmap, uint64_t fsType, uint64_t clusters,
                     uint64_t clusterSize);
    Result RBitmap(uint64_t offset, size_t count, void* buffer);
    static int32_t s_RBitmap(void* tree, uint64_t& offset, size_t count, void* buffer);
    static int32_t s_WBitmap(void* tree, uint64_t& offset, size_t count, const void* buffer);

    // -- Tree persistence in an index file (uft_index.cpp).
    Result SaveArcInfo(api::IIndexFile* file);
    Result SaveFileInfo(api::IIndexFile* file);
    Result SaveFileNames(api::IIndexFile* file);
    Result SaveFileAttributes(api::IIndexFile* file);
    // Each takes one block as read: header, then `length` - 32 bytes.
    Result LoadArcInfo(const uint8_t* block, uint64_t length);
    Result LoadFileInfo(const uint8_t* block, uint64_t length);
    Result LoadFileNames(const uint8_t* block, uint64_t length);
    Result LoadFileAttributes(const uint8_t* block, uint64_t length);
    Result FixIndexes();
    Result CreateNodeTree();
    // -- end of tree persistence.

    // -- Queries, enumeration and comparison (uft_query.cpp).
    using CompareFn = Result (*)(UFileTree* tree, NameNode* own, NameNode* other);
    Result FindFile(uint8_t nameKind, const void* path, bool caseSensitive, NameNode** out);
    Result CmpTree(UFileTree* other, CompareFn compare);
    static int32_t CmpTimes(uint64_t time1, uint64_t time2, uint64_t fsType1, uint64_t fsType2);
    bool CmpFileAllocation(NameNode* node1, NameNode* node2);
    Result EstimateData(uint64_t targetFsType, uint32_t targetClusterSize, uint64_t* clusters);
    struct ClusterEntry {
        api::rb_node links;
        uint32_t firstCluster;
        uint32_t clusters;
        uint32_t fileCluster;  // the run's cluster offset inside the file
        NameNode* node;
    };
    Result GenClusterMap();
    ClusterEntry* FindClusterEntry(uint32_t cluster, uint32_t count);
    ClusterEntry* FindSectorEntry(uint64_t sector, uint32_t count);
    Result MarkChangedFInfo(UFileTree* other, uint64_t sector, uint32_t count);
    void PrintTimes();
    void PrintMarkedFiles(NameNode* start);
    void PrintFInfo();
    void PrintFileInfo(NameNode* node);
    Result REnumTree(NameNode* dir, uint64_t context, EnumTreeCallback callback, uint32_t filter,
                     uint32_t depth);
    // -- end of queries.

    // -- Exclusion lists and masks (uft_mask.cpp).
    using NameCallback = Result (*)(UFileTree* tree, SFileName* name);
    Result AddPathList(uint8_t kind, const void* list, bool caseSensitive, FileMaskList* head);
    Result AddFilePath(uint8_t kind, const void* path, uint64_t length, bool caseSensitive,
                       FileMaskList* head);
    Result DelExcludeList(uint8_t kind, const void* list, bool deleteNow);
    Result ExcludePathList(bool caseSensitive, uint64_t scanFlags);
    Result EstimateExcludes(uint64_t* sectors);
    Result MarkPath(FileMask* mask, bool caseSensitive, NameCallback callback);
    Result MatchPath(FileMask* mask, bool caseSensitive, NameCallback callback);
    Result MarkMask(NameNode* dir, const uint16_t* mask, bool caseSensitive, bool recursive,
                    NameCallback callback);
    Result MatchMask(NameNode* dir, const uint16_t* mask, bool caseSensitive, bool recursive,
                     NameCallback callback);
    Result MarkFile(NameNode* dir, const uint16_t* name, bool caseSensitive, NameCallback callback);
    Result FindSubdir(uint16_t* path, bool caseSensitive, NameNode** node, uint16_t** lastName);
    static Result s_MarkFile(UFileTree* tree, SFileName* name);
    static Result s_MarkExcludeFile(UFileTree* tree, SFileName* name);
    static Result s_MarkExcludeBmp(UFileTree* tree, SFileName* name);
    static Result s_MarkInclude(UFileTree* tree, SFileName* name);
    static Result s_MarkHash(UFileTree* tree, SFileName* name);
    static Result s_MarkRecursPoint(UFileTree* tree, SFileName* name);
    static Result s_MarkSkip(UFileTree* tree, SFileName* name);
    Result DelExcludes(bool really);
    Result DelExcludesOnDir(NameNode* node, VOZD::CDir* dir, bool descendAll, bool really);
    // Frees every entry of a mask list.
    void ClearMaskList(FileMaskList* head);
    // -- end of masks.

    // -- Marking and linking (uft_link.cpp).
    enum MarkMode : uint32_t {
        kMarkUnselect = 0,
        kMarkSelect = 1,
        kMarkCountSelected = 2,
        kMarkChangedSelected = 3,
        kMarkExcludeUnselected = 4,
        kMarkInvert = 5,
        kMarkClearDeleted = 6,
    };
    Result MarkSubdir(NameNode* dir, MarkMode mode, bool recursive);
    Result LinkTree(UFileTree* other, bool selectAllFirst, bool exactCaseFirst, bool filesBySize);
    Result LinkSubTree(UFileTree* other, NameNode* ownStart, NameNode* otherStart,
                       bool exactCaseFirst, bool filesBySize);
    Result LinkSubdirs(NameNode* ownDir, NameNode* otherDir, bool exactCaseFirst, bool filesBySize);
    static Result s_MarkForExclude(UFileTree* tree, SFileName* name);
    Result MarkChangedFiles(UFileTree* other, bool newOnly);
    // -- end of marking and linking.

    // -- Copy list (copy_list.cpp).
    Result AddCopyChain(const SCopyChain* chain);
    Result GenCopyList(api::IDeviceRWBlock* target, uint8_t nameKind, const void* sourcePath,
                       const void* targetPath, const void* includeList, bool dataScan,
                       api::IIndexFile* index, bool freshList, UFileTree* reference);
    Result GenCopyListInt(NameNode* sourceStart, NameNode* targetStart, UFileTree* reference);
    // -- end of copy list.

    // -- Threaded data copy (copy_data.cpp).
    Result CopyData(api::IDeviceRWBlock* target, bool keepTargetTree);
    // Queues one piece; a length of 0 processes the queued batch.
    Result CopySectors(uint64_t& sourceSector, uint64_t sourceOffset, uint64_t& targetSector,
                       uint64_t targetOffset, uint64_t length);
    Result ReadBuffers(RWCopyData* batch);
    Result WriteBuffers(RWCopyData* batch);
    Result ReadWriteBuffers();
    using CdpRangeFn = Result (*)(uint64_t context, uint64_t fileIndex, uint64_t from,
                                  uint64_t* start, uint64_t* length);
    Result CopyCdpData(uint64_t fileCount, NameNode** sources, uint64_t context, CdpRangeFn range);
    // Queues one chain of the copy list (clusters and 512-byte units),
    // converted to device sectors.
    Result CopyChain(uint32_t scls, uint16_t soff, uint32_t dcls, uint16_t doff, uint32_t len);
    Result QueueHead(uint64_t sourceSector, uint64_t sourceOffset, uint64_t targetSector,
                     uint64_t targetOffset, uint64_t length);
    // Sizes both batches for the copy: 16 MiB each with a thread factory,
    // else one of 8 MiB.
    Result PrepareCopyBuffers();
    void ReleaseCopyBuffers();
    Result CreateCThread(int (*procedure)(void* argument));
    // The writer's last result; the writer has ended when it returns.
    Result DeleteCThread();
    static int s_WriteProc(void* tree);
    void WriteProc();
    // The steps of CopyData after the copy list exists.
    Result CopyChains(bool keepTargetTree);
    Result DecompressTargetFiles();
    Result ZeroTailClusters();
    // The changed ranges of one file into its linked target.
    Result CopyCdpFile(uint64_t index, NameNode* source, uint64_t context, CdpRangeFn range);
    // -- end of data copy.

    // -- Object creation and directory sync (uft_create.cpp).
    Result SyncSubdirs(UFileTree* target, uint64_t options, uint8_t nameKind,
                       const void* sourcePath, const void* targetPath, const void* includeList);
    Result CreateFileTree(api::IDeviceRWBlock* target, uint64_t options, uint8_t nameKind,
                          const void* sourcePath, const void* targetPath, const void* includeList);
    Result CreateFileTree(VOZD::CFileSystem* target, uint64_t options, uint8_t nameKind,
                          const void* sourcePath, const void* targetPath, const void* includeList);
    Result CanBeConverted(uint64_t targetType, bool wholeVolume);
    Result CreateFileTreeInvert(api::IDeviceRWBlock* target, uint64_t options);
    Result CreateFileTreeInt(uint8_t nameKind, const void* sourcePath, const void* targetPath,
                             const void* includeList);
    Result CreateTree(NameNode* sourceDir, VOZD::CDir* target);
    Result CreateDstPath(NameNode* sourceDir, VOZD::CDir* target, const uint16_t* path);
    Result CreateSubdirLevel(NameNode* sourceDir, VOZD::CDir* target);
    Result CreateObject(NameNode* source, VOZD::CDir* target, VOZD::CFile* sourceFile);
    Result CreateFileInfo(NameNode* source, VOZD::CFSObject* target, bool infoOnly,
                          VOZD::CFile* sourceFile);
    NameNode* GetLinkedEntry(NameNode* node, UFileTree* other);
    Result CopyDirInfo(NameNode* source, VOZD::CFSObject* target, const VOZD::FileInfo* existing);
    Result CreateSymlink(SNodeParsed* source, VOZD::CFSObject* target);
    Result CreateSecurity(SNodeParsed* source, VOZD::CFSObject* target);
    Result CreateEA(SNodeParsed* source, VOZD::CFSObject* target);
    Result CreateStreams(SNodeParsed* source, VOZD::CFSObject* target, VOZD::CFile* sourceFile);
    Result CreateStream(VOZD::CFSObject* target, uint32_t type, uint16_t nameBytes,
                        const uint16_t* name, uint16_t flags, uint64_t size, const void* data,
                        SRecordHeader* runs, bool readFromSource, VOZD::CFSObject* sourceObject);
    // After the data copy: the files created with a stand-in modification
    // time (their data came later) get their own times.
    Result SetDataTimes(api::IDeviceRWBlock* target);
    Result SetDataTimes(VOZD::CFileSystem* target);
    void ClearPendingTimes();
    // -- end of object creation.

    // -- File data into the target (uft_filedata.cpp).
    Result CreateFileData(SNodeParsed* source, VOZD::CFile* target, VOZD::CFile* sourceFile,
                          bool* madeCompressed);
    Result DirectCopyData(NameNode* source, VOZD::CFile* target, SRecordHeader* firstRun,
                          bool throughLibrary);
    Result ReadClusters(uint64_t sourceCluster, void* buffer, uint64_t clusters);
    Result DirectReadData(bool sourceSide, uint64_t offset, uint64_t length,
                          SRecordHeader* firstRun, void* buffer, uint64_t* done);
    Result DirectWriteData(bool sourceSide, uint64_t offset, uint64_t length,
                           SRecordHeader* firstRun, const void* buffer);
    Result WriteDataBuffer(NameNode* node, VOZD::CFile* target, const void* data, uint64_t length,
                           const uint64_t* validLength);
    Result DirectWriteBuffers();
    Result DecompressDstData(NameNode* target);
    Result ReadCompressedBlock(uint64_t fileSize, SRecordHeader* firstRun, void* buffer,
                               uint64_t unit, uint64_t* bytes);
    // Data of a deduplicated file from the block store (dedup_restore.cpp).
    Result DirectRestoreData(SNodeParsed* source, VOZD::CFile* target, FAttrBlockId* blocks,
                             uint64_t validLength);
    // One data write held back until the sector copy is done.
    struct DelayedWrite {
        DelayedWrite* next;
        DelayedWrite* prev;
        uint64_t targetId;
        const uint8_t* data;  // inside this tree's records
        uint32_t length;
        uint32_t reserved;
    };
    void ClearDelayedWrites();
    // -- end of file data.

    // Calls fn once per object (one node per id, in id order); stops at the
    // first non-zero answer.
    template <class Fn>
    Result ForEachObject(Fn&& fn) {
        uint64_t last = ~uint64_t{0};
        bool any = false;
        for (api::rb_node* n = api::rb_node::first(idRoot); n != nullptr; n = n->next()) {
            NameNode* node = NameNode::FromId(n);
            if (node->info == nullptr)
                continue;
            if (any && node->info->id == last)
                continue;
            any = true;
            last = node->info->id;
            if (Result r = fn(node); r != api::kOk)
                return r;
        }
        return api::kOk;
    }

    // Fields.
    api::IMemoryManager* mm;
    api::IInterface* iface;
    api::ILog* log;
    api::ITime* time = nullptr;
    api::IStringManager* strMgr = nullptr;
    api::IMessage* msg = nullptr;
    uint32_t state = kTreeEmpty;
    uint64_t fsType = 0;
    api::IDeviceRWBlock* device = nullptr;
    VOZD::CVOZD* vozd = nullptr;
    bool ownsVozd = false;  // made by the tree, not handed in
    bool ownLog;
    int32_t refCount = 1;
    api::IDeviceRWBlock* ioDevice = nullptr;
    CProtectedRWBlock* protDevice = nullptr;
    VOZD::CFileSystem* fs = nullptr;
    const VOZD::PreInitParams* preInit = nullptr;
    uint64_t totalSectors = 0;
    uint32_t sectorSize = 0;
    uint32_t reservedSectors = 0;
    uint64_t clusterSize = 0;
    uint64_t sectorsPerCluster = 0;
    uint64_t totalClusters = 0;
    uint64_t smallDataLimit = 512;
    uint8_t volInfo[200] = {};
    uint64_t supportFlags = 0;
    SFileInfo rootInfo{};
    NameNode rootNode{};
    NameNode* rootNodePtr = nullptr;
    SFInfoList infoList;
    SBuffers nameBufs;
    SBuffers attrBufs;
    FAttrVolume* volRec = nullptr;
    uint32_t nameCount = 0;
    CNodePool nodePool;
    api::rb_node* nameRoot = nullptr;
    api::rb_node* idRoot = nullptr;
    CIteBitmap bitmap;
    uint32_t BmpType = 0;
    const uint8_t* suppliedBitmap = nullptr;
    uint8_t* workBuf = nullptr;
    uint32_t workBufSize = 0;
    uint32_t excludedNames = 0;
    uint16_t* pathBuf = nullptr;
    uint32_t pathBufSize = 0;  // bytes
    uint64_t treeFlags = 0;
    uint64_t treeFlags2 = 0;
    int64_t timeBias = 0;
    uint64_t nextSyntheticId = 0xFF000000;
    api::IDeviceRWBlock* directReadDevice = nullptr;
    uint8_t* zeroCluster = nullptr;
    struct ResidentElement {
        ResidentElement* next;
        uint32_t lcn;
        uint32_t length;
        SRecordHeader* record;
    };
    ResidentElement* residentList = nullptr;
    int64_t startTime = 0;
    int64_t scanStart = 0;
    uint64_t lastHeartbeat = 0;
    FAttrTreeStat* statRec = nullptr;
    uint32_t securityWarning = 0;
    bool breakFlag = false;
    // Lists, selection and the other tree of a copy or comparison.
    FileMaskList excludeList;
    FileMaskList hashPathList;
    FileMaskList pathList;
    IteStatus* iteStatus = nullptr;
    uint32_t selectedCount = 0;
    UFileTree* dstTree = nullptr;
    UFileTree* linkedTree = nullptr;
    SCopyList copyList;
    api::IThreadFactory* threadFactory = nullptr;
    // -- fields of persistence and queries (uft_index.cpp, uft_query.cpp).
    uint64_t volumeValue = 0;  // carried through index files unchanged
    int64_t fileTimeBias = 0;  // bias of the saving machine, 100 ns units
    bool rootLoaded = false;
    // Entries come from the tree's memory manager and go with it.
    struct ClusterMapStore {
        api::IMemoryManager* mm = nullptr;
        api::rb_node* root = nullptr;
        uint32_t count = 0;
        ClusterMapStore() = default;
        ClusterMapStore(const ClusterMapStore&) = delete;
        ClusterMapStore& operator=(const ClusterMapStore&) = delete;
        ~ClusterMapStore() { Clear(); }
        void Clear();
    };
    ClusterMapStore clusterMap;
    // -- end of query fields.
    // -- fields of masks and links (uft_mask.cpp, uft_link.cpp).
    uint32_t deletedSinceBreak = 0;  // excluded names since the last break question
    bool unreadRoot = false;         // the root's listing is incomplete
    // -- end of mask fields.
    // -- fields of the copy list (copy_list.cpp).
    // The target of a file-level copy, as the copy list found it (its
    // device and geometry are among the data copy's fields).
    VOZD::CFileSystem* dstFs = nullptr;
    uint64_t dstFsType = 0;
    uint64_t dstSupport = 0;
    uint64_t dstSectorsPerCluster = 0;
    STailClusters tailClusters;
    // The block dedup service (0xFB0C), or null.
    void* dedupServer = nullptr;
    // -- end of copy list fields.
    // -- fields of the data copy (copy_data.cpp).
    api::IDeviceRWBlock* dstDevice = nullptr;
    uint32_t dstSectorSize = 0;
    uint64_t dstClusterSize = 0;
    uint32_t dstReserved = 0;
    RWCopyData copyBuffers[2] = {};
    RWCopyData* fillBuffers = nullptr;
    RWCopyData* writeBuffers = nullptr;
    api::IThread* writerThread = nullptr;
    api::IEvent* writerIdle = nullptr;
    api::IEvent* workReady = nullptr;
    // Shared with the writer thread.
    std::atomic<uint32_t> writerState{0};
    std::atomic<Result> writerError{0};
    // -- end of data copy fields.
    // -- fields of object creation (uft_create.cpp).
    // Security descriptors the target refused while failures were allowed.
    uint32_t securityFailures = 0;
    // Target names a sync kept because the selection or the scan left them out.
    uint32_t syncKeptNames = 0;
    // Files whose times wait for their data (SetDataTimes).
    struct PendingTimes {
        PendingTimes* next;
        SFileInfo* info;
        char path[1];  // UTF-8 path in the target, terminated
    };
    PendingTimes* pendingTimes = nullptr;
    // The target tree CreateFileTree made; the tree releases it while it
    // is still its dstTree.
    UFileTree* createdDstTree = nullptr;
    // -- end of creation fields.
    // -- fields of file data (uft_filedata.cpp).
    DelayedWrite* delayedWrites = nullptr;
    DelayedWrite* delayedTail = nullptr;
    // -- end of file data fields.
    // Stand-ins while ReloadBitmap reads another volume's bitmap.
    VOZD::CFileSystem* bitmapFs = nullptr;

    // --- In-place restructuring: swap space, marking and the committed run.
    // The data copy keeps the old data under each batch before writing it.
    static constexpr uint64_t kSwapBeforeWrite = 0x2000000;  // in treeFlags2
    Result CheckSwapSpace(api::IDeviceRWBlock* tmp, CIteBitmap* targetBitmap,
                          uint64_t targetClusterBytes, SaveBList* saved, SCopyList* second,
                          bool* useTmp);
    Result MarkBitmapUsedSpace(CIteBitmap* data, CIteBitmap* other, bool markSourceRuns,
                               bool markTargetUse);
    static Result MarkBitmap(CIteBitmap* bitmap, uint64_t first, uint64_t end);
    Result SwapBuff(uint64_t sector, uint64_t count, bool countOnly);
    static Result s_EnumBuff(uint64_t sector, uint32_t count, void* tree);
    static Result s_EnumBuffCalc(uint64_t sector, uint32_t count, void* tree);
    static Result s_EnumBuffBmp(uint64_t sector, uint32_t count, void* tree);
    Result MarkBuff(uint64_t sector, uint64_t count);
    // Prepares the record, commits it and writes what the job lists: the
    // swap under the saved runs, the saved blocks, then each stage's data.
    // The caller sets swapBlock, directReadDevice, bitmap (the clusters
    // still to copy) and shift first; the run writes on this thread alone
    // and leaves copyList and tailClusters empty.
    Result RunInPlace(const InPlaceJob& job);
    CProtectedRWBlock* protectedBlock = nullptr;
    CSwapRWBlock* swapBlock = nullptr;
    CIteBitmap* markBitmap = nullptr;
    int64_t shift = 0;  // target sector minus source sector of the same data
    uint64_t swapClusters = 0;
    CInPlaceRecord* inPlaceRecord = nullptr;
    uint32_t inPlaceStage = 0;      // the stage the data copy runs for the record
    uint64_t inPlaceChain = 0;      // the chain being queued, counted in the stage's list
    uint64_t inPlaceChainBase = 0;  // the stage's chain the copy list starts at
    uint32_t savedBlockSize = 0;    // bytes of a saved-block list block (0: sectorSize)
    // Target sectors onto the source clusters under them; false: none.
    bool MapWindow(uint64_t sector, uint64_t count, uint64_t* first, uint64_t* end) const;
    uint64_t SavedBlockSector(uint64_t block) const;
    uint64_t SavedBlockSectors(uint64_t first, uint64_t count) const;
    static Result s_ListCalc(uint64_t sector, uint32_t count, void* tree);

    // --- Conversion.
    Result ConvertFS(uint64_t start, uint64_t size, unsigned long newType, uint32_t clusterSize,
                     uint8_t labelKind, const void* label, const VOZD::OptFormat* options,
                     api::IDeviceRWBlock* tmp, unsigned long flags, uint8_t excludeKind,
                     const void* excludes);

    // --- Merge.
    Result MergeVolumes(api::IDeviceRWBlock* target, uint64_t offset, uint64_t size,
                        unsigned long flags, api::IDeviceRWBlock* tmp, uint8_t kind,
                        const void* folder, const void* excludes);

    // --- Split and its estimate.
    Result SplitVolume(uint64_t size1, uint64_t offset2, uint64_t size2, unsigned long flags,
                       api::IDeviceRWBlock* tmp, uint8_t kind, const void* paths,
                       const void* excludes);
    Result EstimateSplit(uint8_t kind, const void* paths, uint64_t* size1, uint64_t* size2);
    static Result s_ExcludeMarked(UFileTree* tree, SFileName* name);
    static Result s_RestoreMarked(UFileTree* tree, SFileName* name);
    static Result s_RestoreAll(UFileTree* tree, SFileName* name);
    static Result s_MarkFileInfo(UFileTree* tree, SFileName* name);

    // --- Change marking and block-id takeover between two trees.
    Result CopyBlockIds(UFileTree* other, bool noCompare);
    Result MarkDiffDedupData(UFileTree* other);
    Result CompareTree(UFileTree* other, bool onlyNew, bool second, bool onlyWithNames);
    Result MarkModifiedObjects(UFileTree* other, uint32_t* unchanged, bool link);
    Result CopyChangeFlags(UFileTree* other, uint32_t* unchanged);
    static Result s_MarkDeleted(UFileTree* tree, SFileName* name);
    static Result s_MarkParents(UFileTree* tree, SFileName* name);
    static Result s_CopyChangeFlags(UFileTree* tree, SFileName* name);

    // --- Block hashes of the files against a previous tree (uft_hash.cpp).
    // Marks for hashing what the path list names.
    Result MarkHashPaths();
    // Takes the block ids of unchanged files over from `previous`, then
    // hashes the rest with `server`.
    Result GetHash(UFileTree* previous, api::IFileBlockDedupServer* server, uint32_t flags);
    // Ids of every file's blocks (only the hash-marked ones when flags hold
    // kHashMarkedOnly) that has none yet, from the registered service.
    static constexpr uint32_t kHashMarkedOnly = 0x20000;
    Result CalcHashes(uint32_t flags);
    Result CalcFileHashes(NameNode* node, api::IFileBlockDedupServer* server, uint32_t blockSize);
    Result ExcludeNotChangedHashBlocks(UFileTree* previous);
    uint32_t MarkColdHash(UFileTree* previous);
    Result ExcludeFilesFromBitmapCold();
    Result ExcludeBlockFromBitmap(uint64_t offset, uint64_t length, SNodeParsed* object);
    uint64_t GetNotMovedSize(SNodeParsed* object, SNodeParsed* counterpart);
    // The counterpart of `node` in `previous`: by link, else by id.
    NameNode* HashCounterpart(NameNode* node, UFileTree* previous);

    // --- Restore of deduplicated data (dedup_restore.cpp).
    Result InitDedup(api::IFileBlockDedupServer* server);
    // The data of block `id` from the 8-block cache; `following` = ids
    // from this one on in the caller's record.
    Result GetDedupBlock(const api::BlockID* id, char** data, uint32_t following);
    Result PrefetchDedupBlocks();
    Result FBDedupRestoreVolume(api::IFileBlockDedupServer* server, uint32_t flagMask);
    Result RestoreFile(SFileList* entry);
    Result RestoreCompressedFile(SFileList* entry);
    Result RestoreFileChunk(uint64_t sector, uint64_t sectors, uint64_t filePosition,
                            const FAttrBlockId* ids, char* out);
    Result RestoreCmpFileChunk(SClusterChain* chain, uint32_t entries, uint32_t unitCluster,
                               const FAttrBlockId* ids, uint64_t validSize);
    Result RestoreDBlock(uint64_t sector, const api::BlockID* id, uint64_t fromSector,
                         uint64_t sectors, void* out);
    // count 0 is the final flush.
    Result CacheWriteSectors(const uint64_t& sector, const void* data, uint64_t sectors);
    static int s_SRedupProcRw(void* tree);
    // Hands the full write cache to the writer and goes on with the empty one.
    Result HandOverCache();
    Result SRedupProcRw();
    // Frees the block cache and the compression buffers.
    void ReleaseRestoreBuffers();
    // Restore state, beside the dedup state of the pass.
    SFileList* restoreEntry = nullptr;
    FAttrBlockId* restoreRecord = nullptr;
    uint32_t restoreIndex = 0;
    uint32_t aheadEntries = 0;
    uint32_t doneEntries = 0;
    api::BlockID cacheIds[8] = {};
    uint8_t* cacheData = nullptr;
    uint8_t* cmpBuffer = nullptr;
    uint8_t* cmpWorkspace = nullptr;
    CProtectedRWBlock* spareCache = nullptr;
    // Ids and cache slots are only meaningful once InitDedup has run.
    bool restoreReady = false;
    // --- end of the restore.
    // --- File-block dedup of the tree's files (dedup_volume.cpp,
    // dedup_prefetch.cpp, dedup_fs.cpp).
    Result FBDedupVolume(api::IFileBlockDedupServer* server, uint32_t flags, uint8_t nameKind,
                         const void* pathList);
    Result CalcHash(uint64_t flags);
    Result FBDedupQueryBlocks(api::IFileBlockDedupServer* server, uint8_t nameKind,
                              const void* pathList);
    Result FBDedupVolumeProcess(uint64_t flags, bool hashOnlyPass);
    Result MarkFBDedupFiles(uint64_t flags);
    Result CreateSortedDedupList(uint64_t& total, uint32_t flagMask, bool hashOnlyPass);
    using BlockFn = Result (*)(UFileTree* tree, api::BlockID** cursor, SFileName* file,
                               uint64_t fileOffset, uint64_t bytes, char* data);
    Result ProcessFileBlocks(SFileList* entry, char* buffer, uint64_t bufferBytes, BlockFn callback,
                             api::BlockID** cursor);
    static Result s_ProcFileBlocks(UFileTree* tree, api::BlockID** cursor, SFileName* file,
                                   uint64_t fileOffset, uint64_t bytes, char* data);
    static Result s_ExcludeDedupFile(UFileTree* tree, SFileName* name);
    // Appends ids (length 0 left out) in records of at most 64.
    Result AppendBlockIds(SFileInfo* info, const api::BlockID* ids, uint64_t count);
    // The id array holds at least `count` ids, zeroed.
    Result PrepareIdArray(uint64_t count);
    void ReleaseDedupState();
    // The read-ahead and its worker.
    Result ReadFBlocks(uint64_t sector, char* buffer, uint64_t sectors);
    Result GetPrefetchedDiskBlocks(uint64_t sector, char* buffer, uint64_t sectors,
                                   uint64_t* copied);
    Result PrefetchDiskBlocks(SPrefetchBuff* buffer);
    Result CreateDThread(int (*procedure)(void* argument));
    Result DeleteDThread();
    static int s_SDedupProcRw(void* tree);
    void SDedupProcRw();
    // The pass over a mounted file system.
    Result FBDedupFs(api::IFileBlockDedupServer* server, uint32_t flags, uint8_t nameKind,
                     const void* pathList);
    Result DedupSubdirLevel(NameNode* directory);
    Result DedupFile(VOZD::CDir* dir, SFileName* name, uint64_t size, BlockFn callback,
                     api::BlockID** cursor);

    bool hashOnly = false;
    uint64_t markedFiles = 0;
    uint64_t processedFiles = 0;
    uint64_t dedupBlockSize = 0;
    uint64_t minDedupSize = 0;
    uint64_t skippedSmall = 0;
    uint64_t skippedCompressed = 0;
    uint64_t skippedEncrypted = 0;
    // Files the file-system pass could not open: they keep their data.
    uint64_t unopenedFiles = 0;
    uint64_t excludedFromDedup = 0;
    SDedupList* dedupList = nullptr;
    // Read cursor: moved by the worker alone while one runs.
    SFileList* curEntry = nullptr;
    SRecordHeader* curRecord = nullptr;
    uint32_t curRun = 0;
    uint64_t runOffset = 0;
    uint64_t filePos = 0;
    SPrefetchBuff prefetch[2] = {};
    SPrefetchBuff* readBuf = nullptr;
    SPrefetchBuff* fillBuf = nullptr;
    api::IThread* dedupWorker = nullptr;
    api::IEvent* readyEvent = nullptr;
    api::IEvent* goEvent = nullptr;
    std::atomic<uint32_t> workerState{0};
    std::atomic<Result> workerError{0};
    // Set by the restore: frees its spare write cache when the worker stops.
    void (*releaseSpareCache)(UFileTree* tree) = nullptr;
    api::BlockID* idArray = nullptr;
    uint64_t idArrayCount = 0;
    char* dedupFileBuf = nullptr;
    // -- end of dedup fields.

private:
    Result GrowWorkBuf(uint32_t bytes);
    int64_t Now() const;
    uint32_t SecondsSince(int64_t t) const;
    // Reads the unnamed data stream's (or a stream's) run list into records.
    Result ReadRuns(VOZD::CFSObject* object, const uint8_t* request, size_t requestLength,
                    uint32_t vcnOffset, SNodeParsed* parsed, bool* sparse);
    Result CollectStreamRuns(VOZD::CFSObject* object, const uint8_t* name, uint16_t nameBytes,
                             uint32_t type, uint16_t flags, uint16_t instance, uint64_t size,
                             bool withRuns, FAttrStmExt** made);
    Result EnsureDirList(SFileInfo* info, FAttrFileList** out);
    Result OpenEntry(VOZD::CDir* dir, SFileName* name, bool asDir, VOZD::CFSObject** out);
    Result ScanPath(const uint16_t* path, NameNode* node, VOZD::CDir* dir);
    Result ApplyBadBlock(uint64_t firstSector, uint64_t sectors);
};

// A new tree over the registry's services, or null.
UFileTree* ITE_GetFileTree(api::IMemoryManager* mm, api::IInterface* registry);

// -- entries of object creation (uft_create.cpp).
// Attributes a target of another type keeps.
uint32_t GetAttributes(uint32_t attributes, uint64_t sourceType, uint64_t targetType);
bool IsWindowsFs(uint64_t type);
// -- end of creation entries.

// -- entries of tree persistence (uft_index.cpp).
Result ITE_SaveIndexFile(api::IInterface* services, api::IDeviceRWBlock* volume,
                         api::IIndexFile* file, uint64_t scanFlags, uint8_t excludeKind,
                         const void* excludeList, api::IDeviceRWBlock* saveDevice);
// -- end of persistence entries.

// -- entries of queries (uft_query.cpp).
Result ITE_EnumFileTree(api::IInterface* services, api::IIndexFile* index, uint32_t filter,
                        uint64_t context, EnumTreeCallback callback, uint8_t listKind,
                        const void* pathList);
// -- end of query entries.

// -- entries of masks (uft_mask.cpp).
// The smallest size in sectors of `volume` without the objects the list
// excludes; deletions go to `saveDevice` only. *minSectors is always written.
Result ITE_EstimateExcludes(api::IInterface* services, api::IDeviceRWBlock* volume,
                            uint8_t listKind, const void* list, api::IDeviceRWBlock* saveDevice,
                            bool fast, uint64_t* minSectors);
// -- end of mask entries.

}  // namespace ite
