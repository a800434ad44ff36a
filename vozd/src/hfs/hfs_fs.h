// The HFS+ and HFSX volume, its shared file records, directories, files
// and directory searches. This build mounts read-only: every changing
// operation answers kErrReadOnly, and a journaled volume is mounted with
// its journal unopened.
#pragma once

#include <cstdint>
#include <map>

#include "vozd/api/run_mapper.h"
#include "vozd/api/wnd_bitmap.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/hfs/ondisk.h"
#include "vozd/src/hfs/treehfs.h"

namespace VOZD {

class CFileSystemHfs;
class CDirHfs;
class CFileHfs;

using HfsRuns = api::CRunMapperT<uint32_t>;

// Volume flags.
inline constexpr uint32_t kHfsFlagNoZone = 0x1;
inline constexpr uint32_t kHfsFlagAltHeader = 0x4;
inline constexpr uint32_t kHfsFlagNoDiscard = 0x10;
inline constexpr uint32_t kHfsFlagOrphansDone = 0x20;
inline constexpr uint32_t kHfsFlagNotClean = 0x20000000;
inline constexpr uint32_t kHfsFlagJournalKept = 0x40000000;

// Mount flags and result bits.
inline constexpr uint64_t kHfsMountReadOnly = 0x40000000;
inline constexpr uint64_t kHfsMountJournal = 0x20000000;
inline constexpr uint64_t kHfsMountLightBitmap = 0x04000000;
inline constexpr uint64_t kHfsResultJournalActive = 0x01000000;
inline constexpr uint64_t kHfsResultJournalReplayed = 0x02000000;
inline constexpr uint64_t kHfsResultJournalKept = 0x04000000;
inline constexpr uint64_t kHfsResultJournalFailed = 0x20000000;

// The shared in-memory copy of one catalog entry that open objects hold.
class CFileHfsRecord {
public:
    CFileHfsRecord(api::IBaseMemoryManager* mm, CFileSystemHfs* fs)
        : m_pMM(mm),
          m_pFs(fs),
          m_dataRuns(mm, HfsRuns::kNoLimit),
          m_rsrcRuns(mm, HfsRuns::kNoLimit) {}
    ~CFileHfsRecord() { ClearAll(); }

    api::IBaseMemoryManager* m_pMM = nullptr;
    CFileSystemHfs* m_pFs = nullptr;
    HfsCatalogKey* m_pKey = nullptr;
    union {
        HfsCatalogFile file;
        HfsCatalogFolder folder;
        uint16_t recordType;
    } m_rec = {};
    int32_t m_nOpen = 0;
    HfsRuns m_dataRuns;
    HfsRuns m_rsrcRuns;
    uint64_t m_validData[2] = {};
    // The hard-link file this record was reached through last (0: none).
    uint32_t m_linkId = 0;

    bool IsFolder() const { return m_rec.recordType == kHfsFolderRecord; }
    uint32_t Id() const { return IsFolder() ? m_rec.folder.folderID : m_rec.file.fileID; }
    HfsFork* Fork(int32_t fork) {
        return fork == 0 ? &m_rec.file.dataFork : &m_rec.file.resourceFork;
    }
    HfsRuns* Runs(int32_t fork) { return fork == 0 ? &m_dataRuns : &m_rsrcRuns; }
    Result Init(const HfsCatalogKey* key, const HfsCatalogRec* rec);
    void ClearAll();
    Result ReadWrite(int32_t fork, uint64_t offset, void* buffer, uint64_t length, uint64_t* done,
                     int command);
    Result GetMap(int32_t fork, uint64_t offset, uint64_t length, uint32_t flags, MapInfo* map);
};

class CHfsEntryNumerator final : public CEntryNumerator {
public:
    static CHfsEntryNumerator* Create(CDirHfs* dir);
    void Destroy() override;
    void SetPosition(uint64_t position) override {
        m_position = position;
        m_positionSet = true;
        m_first = true;
        m_ended = false;
    }
    void Reset() override {
        m_position = 0;
        m_positionSet = false;
        m_first = true;
        m_ended = false;
    }

    void SetPositionRaw(uint64_t position) { m_position = position; }

    CDirHfs* m_pDir;
    HfsFindData m_path;
    HfsCatalogKey m_key;
    HfsCatalogRec m_rec;
    uint64_t m_index = 0;  // entry index of the current record
    bool m_positionSet = false;
    bool m_first = true;
    bool m_ended = false;

private:
    explicit CHfsEntryNumerator(CDirHfs* dir);
    ~CHfsEntryNumerator() override;
};

class CDirHfs final : public CDir {
public:
    using CDir::Create;
    using CDir::ReadSymLink;

    static CDirHfs* New(CFileSystemHfs* fs);

    void Destroy() override;
    Result GetObjectInfo(FileInfo* info) override;
    Result SetObjectInfo(const FileInfo* info, uint32_t mask) override;
    uint64_t GetObjectID() const override;
    uint64_t GetParentID(uint32_t index) const override;
    Result Flush(bool close) override;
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
    uint64_t GetSize() override { return 0; }

    CFileSystemHfs* Volume() const { return m_pFs; }
    CFileHfsRecord* Record() const { return m_pRec; }
    uint32_t FolderId() const;

private:
    explicit CDirHfs(CFileSystemHfs* fs);
    ~CDirHfs() override;
    Result Lookup(uint8_t kind, const void* name, uint32_t length);

    CFileSystemHfs* m_pFs;
    CFileHfsRecord* m_pRec = nullptr;
    uint32_t m_ownId = 0;
    uint32_t m_linkParent = 0;
    friend class CFileSystemHfs;
};

class CFileHfs final : public CFile {
public:
    static CFileHfs* New(CFileSystemHfs* fs);

    void Destroy() override;
    Result GetObjectInfo(FileInfo* info) override;
    Result SetObjectInfo(const FileInfo* info, uint32_t mask) override;
    uint64_t GetObjectID() const override;
    uint64_t GetParentID(uint32_t index) const override;
    Result Flush(bool close) override;
    Result ReadSymLink(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) override;
    Result SetSize(uint64_t size, const uint64_t* validSize, uint64_t* allocatedSize) override;
    Result Read(uint64_t offset, size_t* done, void* buffer, size_t length) override;
    Result Write(uint64_t offset, size_t* done, const void* buffer, size_t length) override;
    Result GetMap(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) override;

    CFileHfsRecord* Record() const { return m_pRec; }
    int32_t ForkIndex() const { return m_fork; }

private:
    explicit CFileHfs(CFileSystemHfs* fs);
    ~CFileHfs() override;

    CFileSystemHfs* m_pFs;
    CFileHfsRecord* m_pRec = nullptr;
    int32_t m_fork = 0;
    uint32_t m_ownId = 0;
    uint32_t m_linkParent = 0;
    friend class CFileSystemHfs;
    friend class CDirHfs;
};

class CFileSystemHfs final : public CFileSystem, public IHfsTreeHost {
public:
    static CFileSystemHfs* New(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                               api::ITime* time, api::IBaseLog* log);

    // The framework's slots.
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

    // The trees' host.
    Result TreeReadWrite(CBTreeHfs* tree, uint64_t offset, void* buffer, uint32_t length,
                         bool write) override;
    Result TreeResize(CBTreeHfs* tree, uint64_t bytes) override;
    Result TreeFill(CBTreeHfs* tree, uint64_t offset, uint64_t length) override;
    HfsFork* TreeFork(uint32_t treeId) override;
    uint32_t TreeBlockShift() const override { return m_blockShift; }
    uint16_t TreeVolumeVersion() const override { return m_vh.version; }
    uint32_t TreeTotalBlocks() const override { return m_vh.totalBlocks; }
    uint64_t TreeFreeBlocks() const override;
    api::IBaseLog* TreeLog() const override { return m_pLog; }

    // Header and I/O.
    Result ReadVolumeHeader(uint64_t offset);
    Result ReadVolumeHeaderAndJournal(bool tryAlternate, uint64_t* status);
    Result LoadBitmap(bool readOnlyRequest);
    Result DoIo(uint64_t offset, uint64_t length, void* buffer, int command);
    Result DoIoAltHdr(void* header, int command);
    void Dtor();

    // Forks.
    Result FindExtents(const HfsFork* fork, uint8_t forkType, uint32_t owner, uint32_t vbn,
                       HfsExtent* extents, uint32_t* firstVbn);
    Result LoadRuns(HfsRuns* runs, const HfsFork* fork, uint8_t forkType, uint32_t owner,
                    uint32_t vbn, uint32_t* lbn, uint32_t* length);
    Result ReadWrite(HfsRuns* runs, const HfsFork* fork, uint8_t forkType, uint32_t owner,
                     uint64_t offset, void* buffer, uint64_t length, uint64_t* done, int command);
    bool IsBlockBad(uint32_t first, uint32_t count, uint32_t* value);

    // Records and catalog.
    Result LoadRecord(const HfsCatalogKey* key, const HfsCatalogRec* rec, CFileHfsRecord** out,
                      uint32_t* linkId);
    void ReleaseRecord(CFileHfsRecord* rec);
    Result MakeKey(uint32_t parent, uint8_t kind, const void* name, uint32_t length,
                   HfsCatalogKey* key);
    Result ReadCatEntry(uint32_t parent, const HfsCatalogKey* key, uint8_t kind, const void* name,
                        uint32_t length, HfsCatalogRec* rec, HfsCatalogKey* keyOut);
    Result ReadLinkEntry(uint32_t number, int linkKind, HfsCatalogRec* rec, HfsCatalogKey* key);
    Result GetCatalogRecById(uint32_t id, HfsCatalogRec* rec, HfsCatalogKey* key);
    Result OpenCatRoot();
    Result InitCatRoot();
    bool TranslateCatalogToFileInfo(const HfsCatalogRec* rec, const HfsCatalogKey* key,
                                    uint32_t parent, uint32_t flags, FileInfo* info);
    Result GetSubDirAndFilesCount(uint32_t folder, bool* empty, uint64_t* folders, uint64_t* files);
    Result GetLabel(uint8_t kind, void* target, uint32_t capacity);
    Result OpenFileEx(CDirHfs* parent, const HfsCatalogRec* rec, const HfsCatalogKey* key,
                      CFileHfs** out);
    Result OpenDirEx(CDirHfs* parent, const HfsCatalogRec* rec, const HfsCatalogKey* key,
                     CDirHfs** out);
    bool IsHiddenInRoot(uint32_t id) const;
    CFSObject* HandleOf(const void* in, size_t inLength) const;

    Result LogError(Result code, int line, const char* source) const;
    const HfsVolumeHeader& Header() const { return m_vh; }
    CBTreeHfs* Catalog() const { return m_pCatalog; }
    CBTreeHfs* Extents() const { return m_pExtents; }
    CBTreeHfs* Attributes() const { return m_pAttributes; }
    api::CWndBitmap* Bitmap() const { return m_pBitmap; }
    HfsRuns* BadBlocks() { return &m_badRuns; }
    HfsRuns* AllocationRuns() { return &m_allocRuns; }
    uint32_t BlockShift() const { return m_blockShift; }
    uint32_t BlockSize() const { return m_vh.blockSize; }
    bool IsReadOnly() const { return m_readOnly; }
    uint32_t VolumeFlags() const { return m_volumeFlags; }
    uint32_t FileLinkFolderId() const { return m_fileLinkFolderId; }
    uint32_t DirLinkFolderId() const { return m_dirLinkFolderId; }
    uint64_t DeviceSize() const { return m_deviceSize; }
    uint32_t TailBlocks() const { return m_tailBlocks; }

    // Counts of live objects, for the tests of teardown.
    uint32_t m_liveDirs = 0;
    uint32_t m_liveFiles = 0;
    uint32_t m_liveEnums = 0;

private:
    CFileSystemHfs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                   api::IBaseLog* log);
    ~CFileSystemHfs() override;
    void Trace(uint32_t mask, int32_t level, const char* format, ...) const;
    void TraceExtents(const char* label, const HfsFork& fork) const;
    Result InitPrivateDirs();

    uint64_t m_deviceSize = 0;
    uint8_t m_blockShift = 9;
    uint32_t m_headerBlock = 0;
    uint32_t m_headerOffset = 0;
    uint32_t m_tailBlocks = 1;
    CDirHfs* m_pFileLinkDir = nullptr;
    uint32_t m_fileLinkFolderId = 0;
    uint32_t m_fileLinkFolderDate = 0;
    uint32_t m_rootCreateDate = 0;
    CDirHfs* m_pDirLinkDir = nullptr;
    uint32_t m_dirLinkFolderId = 0;
    uint32_t m_attrReserve = 0;
    uint32_t m_volumeFlags = 0;
    HfsVolumeHeader m_vh = {};
    uint8_t* m_pBlock = nullptr;
    CBTreeHfs* m_pExtents = nullptr;
    CBTreeHfs* m_pCatalog = nullptr;
    CBTreeHfs* m_pAttributes = nullptr;
    api::CWndBitmap* m_pBitmap = nullptr;
    HfsRuns m_allocRuns;
    HfsRuns m_badRuns;
    uint32_t m_allocLimit = 0;
    uint16_t* m_pLabel = nullptr;
    uint32_t m_labelLength = 0;
    std::map<uint32_t, CFileHfsRecord*> m_records;
    HfsCatalogRec m_scratchRec = {};
    HfsCatalogKey m_scratchKey = {};
    uint32_t m_journalInfoFileId = 0;
    uint32_t m_journalFileId = 0;
    bool m_readOnly = true;
    bool m_mounted = false;
    bool m_lightBitmap = false;
    bool m_journaled = false;
    friend class CFileHfsRecord;
    friend class CDirHfs;
};

}  // namespace VOZD
