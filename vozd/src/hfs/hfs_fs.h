// The HFS+ and HFSX volume, its shared file records, directories, files and
// directory searches, the journal and the formatter. A writable mount of a
// journaled volume runs with its journal active; every change is bracketed
// by StartTransaction and EndTransaction.
#pragma once

#include <cstdint>
#include <map>

#include "core/api/message.h"
#include "vozd/api/bitmap.h"
#include "vozd/api/rb_tree.h"
#include "vozd/api/run_mapper.h"
#include "vozd/src/block_journal.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/hfs/ondisk.h"
#include "vozd/src/hfs/treehfs.h"
#include "vozd/src/num_set.h"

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
inline constexpr uint64_t kHfsResultJournalReplayed = kMountJournalReplayed;
inline constexpr uint64_t kHfsResultJournalKept = 0x04000000;
inline constexpr uint64_t kHfsResultJournalFailed = 0x20000000;

// Header-changed flags: the alternate copy, then the primary by cause.
inline constexpr uint32_t kHdrAlternate = 0x2;
inline constexpr uint32_t kHdrAttributes = 0x4;
inline constexpr uint32_t kHdrFreeBlocks = 0x20;
inline constexpr uint32_t kHdrNextAllocation = 0x40;
inline constexpr uint32_t kHdrVolumeId = 0x400;
inline constexpr uint32_t kHdrAllocationFork = 0x800;
inline constexpr uint32_t kHdrExtentsFork = 0x1000;
inline constexpr uint32_t kHdrCatalogFork = 0x2000;
inline constexpr uint32_t kHdrAttributesFork = 0x4000;
inline constexpr uint32_t kHdrStartupFork = 0x8000;
inline constexpr uint32_t kHdrPrimary = 0xFFFC;

// Journal flags word: the block journal's, and the driver's own above.
inline constexpr uint64_t kJnlInvalid = CBlockJournal::kInvalid;
inline constexpr uint64_t kJnlSwapped = CBlockJournal::kSwapped;
inline constexpr uint64_t kJnlFreshHeader = CBlockJournal::kFresh;
inline constexpr uint64_t kJnlBegun = CBlockJournal::kBegun;
inline constexpr uint64_t kJnlBadHeader = CBlockJournal::kUnusable;
inline constexpr uint64_t kJnlActive = 0x10000000;

// The block journal and its place: the journal info block, and the area
// it names.
struct HfsJournal : CBlockJournal {
    uint64_t infoOffset = 0;
    uint64_t areaOffset = 0;
    uint32_t infoSize = 0;
    uint8_t* info = nullptr;
    uint32_t blhdrUnits = 0;
    // The alternate header's sector: the last one the journal writes.
    uint64_t lastSector = 0;
};

// The first eight runs from a virtual block on, as extents (zeros after
// the last); the blocks they cover.
uint32_t PackRuns(HfsRuns* runs, uint32_t vbn, HfsExtent* extents);

// The journal's checksum of a byte string.
inline uint32_t HfsJournalChecksum(const void* bytes, uint32_t length) {
    return ~JournalChecksum(bytes, length);
}

// A catalog record with its key, on its own: the hard links of an open
// record.
class CHfsRecord {
public:
    CHfsRecord(api::IBaseMemoryManager* mm, CFileSystemHfs* fs) : m_pMM(mm), m_pFs(fs) {}
    ~CHfsRecord() { FreeKey(); }
    CHfsRecord(const CHfsRecord&) = delete;
    CHfsRecord& operator=(const CHfsRecord&) = delete;

    // Fills the record from the catalog through the thread of `id`.
    Result Init(uint32_t id);
    // Copies a key, reusing the buffer when it is long enough.
    Result SetKey(const HfsCatalogKey* key);
    void FreeKey();
    bool IsFolder() const { return m_rec.recordType == kHfsFolderRecord; }
    uint32_t Id() const { return IsFolder() ? m_rec.folder.folderID : m_rec.file.fileID; }
    bool IsFileLink() const {
        return m_rec.recordType == kHfsFileRecord && m_rec.file.fileType == kHfsHardLinkType &&
               m_rec.file.fileCreator == kHfsPlusCreator;
    }
    bool IsDirLink() const {
        return m_rec.recordType == kHfsFileRecord && (m_rec.file.flags & kHfsHasLinkChain) != 0 &&
               m_rec.file.fileType == kHfsDirLinkType &&
               m_rec.file.fileCreator == kHfsDirLinkCreator;
    }

    api::IBaseMemoryManager* m_pMM = nullptr;
    CFileSystemHfs* m_pFs = nullptr;
    CHfsRecord* m_pNextLink = nullptr;
    HfsCatalogKey* m_pKey = nullptr;
    union {
        HfsCatalogFile file;
        HfsCatalogFolder folder;
        uint16_t recordType;
    } m_rec = {};
    bool m_changed = false;
};

// The shared in-memory copy of one catalog entry that open objects hold.
class CFileHfsRecord : public CHfsRecord {
public:
    CFileHfsRecord(api::IBaseMemoryManager* mm, CFileSystemHfs* fs)
        : CHfsRecord(mm, fs),
          m_dataRuns(mm, HfsRuns::kNoLimit),
          m_rsrcRuns(mm, HfsRuns::kNoLimit) {}
    ~CFileHfsRecord() { ClearAll(); }

    int32_t m_nOpen = 0;
    CFileHfsRecord* m_pChangedNext = nullptr;
    CFileHfsRecord* m_pChangedPrev = nullptr;
    bool m_onChangedList = false;
    CHfsRecord* m_pLinks = nullptr;
    HfsRuns m_dataRuns;
    HfsRuns m_rsrcRuns;
    uint64_t m_validData[2] = {};
    bool m_deleteOnClose = false;
    bool m_unlinkOnClose = false;
    bool m_trimOnClose[2] = {};
    // The hard-link file this record was reached through last (0: none).
    uint32_t m_linkId = 0;

    HfsFork* Fork(int32_t fork) {
        return fork == 0 ? &m_rec.file.dataFork : &m_rec.file.resourceFork;
    }
    HfsRuns* Runs(int32_t fork) { return fork == 0 ? &m_dataRuns : &m_rsrcRuns; }
    static uint32_t Index(int32_t fork) { return fork == 0 ? 0 : 1; }
    Result Init(const HfsCatalogKey* key, const HfsCatalogRec* rec);
    void ClearAll();
    void MarkChanged();
    CHfsRecord* FindLink(uint32_t id) const;
    Result LoadLink(uint32_t id, CHfsRecord** out);
    Result Flush(bool close);
    Result Resize(int32_t fork, bool keep, uint64_t size, const uint64_t* valid,
                  uint64_t* allocated);
    Result SetObjectInfo(int32_t fork, const FileInfo* info, uint32_t mask);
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
    uint64_t m_index = 0;    // entry index of the current record
    uint32_t m_changes = 0;  // the catalog's change count at the last answer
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
    Result ListEa(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* length) override;
    Result SetEa(const char* name, uint32_t nameLength, const void* value, uint32_t valueLength,
                 uint32_t flags) override;
    Result ReadSymLink(void* buffer, uint32_t size, uint32_t* length) override;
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
    uint32_t OwnId() const { return m_ownId; }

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
    Result ListEa(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* length) override;
    Result SetEa(const char* name, uint32_t nameLength, const void* value, uint32_t valueLength,
                 uint32_t flags) override;
    Result ReadSymLink(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) override;
    Result SetSize(uint64_t size, const uint64_t* validSize, uint64_t* allocatedSize) override;
    Result Read(uint64_t offset, size_t* done, void* buffer, size_t length) override;
    Result Write(uint64_t offset, size_t* done, const void* buffer, size_t length) override;
    Result GetMap(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) override;

    CFileHfsRecord* Record() const { return m_pRec; }
    int32_t ForkIndex() const { return m_fork; }
    uint32_t OwnId() const { return m_ownId; }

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

class CFileSystemHfs : public CFileSystem, public IHfsTreeHost, public IJournalHost {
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
    Result OpenJournal(bool allowed, bool* replayed, bool* failed);
    Result LoadBitmap(bool readOnlyRequest);
    Result DoIo(uint64_t offset, uint64_t length, void* buffer, int command);
    Result DoIoAltHdr(void* header, int command);
    Result FlushAll(uint32_t flags);
    Result FlushBitmap();
    void Dtor();

    // Transactions.
    Result StartTransaction();
    Result EndTransaction();
    void AbortTransaction();
    // EndTransaction, and AbortTransaction when it fails; a failure given
    // aborts at once.
    Result FinishTransaction(Result r);
    int32_t TransactionDepth() const { return m_depth; }

    // The journal.
    // A journal offset at the size is the first one after the header.
    uint64_t WrapJnl(uint64_t offset) const;
    Result JnlInit();
    Result JnlReplay();
    Result JnlCreate();
    Result JnlReadSectors(uint64_t sector, void* buffer, uint64_t count);
    Result JnlWriteSectors(uint64_t sector, const void* buffer, uint64_t count);
    // Leaves one level; true when the outermost transaction ends holding
    // units of its own.
    bool JnlLeaveTransaction();
    Result JnlEndTransaction();
    Result JnlAbortTransaction();
    Result JnlFlush();
    void JnlClose();
    // The journal's place and the volume's blocks.
    Result JournalAreaIo(uint64_t pos, void* buffer, uint32_t length, bool write) override;
    Result JournalWriteHeader(const uint8_t* header, uint32_t length, uint32_t flags) override;
    Result JournalReadHome(uint64_t offset, void* buffer, uint32_t length) override;
    Result JournalWriteHome(uint64_t offset, const void* buffer, uint32_t length,
                            bool replay) override;
    void JournalCommitted() override;
    bool JournalActive() const { return (m_jnl.flags & kJnlActive) != 0; }
    const HfsJournal& Journal() const { return m_jnl; }

    // Forks and allocation.
    Result FindExtents(const HfsFork* fork, uint8_t forkType, uint32_t owner, uint32_t vbn,
                       HfsExtent* extents, uint32_t* firstVbn);
    Result LoadRuns(HfsRuns* runs, const HfsFork* fork, uint8_t forkType, uint32_t owner,
                    uint32_t vbn, uint32_t* lbn, uint32_t* length, uint32_t* recordFirst = nullptr,
                    uint32_t* recordBlocks = nullptr);
    Result ReadWrite(HfsRuns* runs, const HfsFork* fork, uint8_t forkType, uint32_t owner,
                     uint64_t offset, void* buffer, uint64_t length, uint64_t* done, int command);
    Result Fill(HfsRuns* runs, const HfsFork* fork, uint8_t forkType, uint32_t owner,
                uint64_t offset, uint64_t count, uint8_t value, uint32_t bufferSize);
    Result RefreshZone();
    Result LookForFreeSpace(uint32_t hint, uint32_t count, uint32_t* first, uint32_t* length,
                            uint32_t flags);
    Result Allocate(uint32_t owner, HfsRuns* runs, uint32_t firstVbn, uint32_t hint, uint32_t count,
                    uint32_t* extra);
    // Frees blocks that nothing committed ever owned, at once.
    Result DeAllocateRun(HfsRuns* runs, uint32_t vbn);
    // Replaces the extents of the existing overflow record at key.
    Result RewriteExtentRecord(const HfsExtentKey* key, uint32_t owner, const HfsExtent* extents);
    Result Resize(HfsRuns* runs, HfsFork* fork, uint8_t forkType, uint32_t owner, uint64_t size,
                  bool keep, bool* kept);
    void DiscardBlocks(uint32_t first, uint32_t count);
    bool IsBlockBad(uint32_t first, uint32_t count, uint32_t* value);
    // Frees blocks when the outermost transaction ends, so that no block
    // freed by an unfinished change is handed out again before it.
    Result FreeBlocks(uint32_t first, uint32_t count);
    // Before file data goes straight to blocks [first, first + count): a
    // change still in memory that freed any of them reaches the journal
    // first.
    Result SettleFreedBlocks(uint64_t first, uint64_t count);

    // Records and catalog.
    Result LoadRecord(const HfsCatalogKey* key, const HfsCatalogRec* rec, CFileHfsRecord** out,
                      uint32_t* linkId);
    Result LoadLinkRecord(const HfsCatalogRec* rec, CFileHfsRecord* record, CHfsRecord** out);
    // The in-memory holder of a catalog entry: the open object's record, or
    // one loaded for the call (*own, released by the caller); *link is the
    // link record when the entry is a hard link.
    Result HoldEntryRecord(CFSObject* open, const HfsCatalogKey* key, const HfsCatalogRec* rec,
                           CFileHfsRecord** record, CHfsRecord** link, bool* own);
    void ReleaseRecord(CFileHfsRecord* rec);
    CFileHfsRecord* FindOpenRecord(uint32_t id) const;
    void LinkChanged(CFileHfsRecord* rec);
    void UnlinkChanged(CFileHfsRecord* rec);
    // Writes the record with each step when its key is given.
    Result TruncateToZero(HfsCatalogRec* rec, const HfsCatalogKey* key);
    void RemoveOrphans();
    Result MakeKey(uint32_t parent, uint8_t kind, const void* name, uint32_t length,
                   HfsCatalogKey* key);
    Result ReadCatEntry(uint32_t parent, const HfsCatalogKey* key, uint8_t kind, const void* name,
                        uint32_t length, HfsCatalogRec* rec, HfsCatalogKey* keyOut);
    Result ReadLinkEntry(uint32_t number, int linkKind, HfsCatalogRec* rec, HfsCatalogKey* key);
    void CreateIndirectNodeName(uint32_t number, uint32_t parent, int linkKind, HfsCatalogKey* key);
    Result GetCatalogRecById(uint32_t id, HfsCatalogRec* rec, HfsCatalogKey* key);
    Result OpenCatRoot();
    Result InitCatRoot();
    Result InitPrivateDirs();
    bool TranslateCatalogToFileInfo(const HfsCatalogRec* rec, const HfsCatalogKey* key,
                                    uint32_t parent, uint32_t flags, FileInfo* info);
    Result GetNewId(uint32_t* id);
    Result GetSubDirAndFilesCount(uint32_t folder, bool* empty, uint64_t* folders, uint64_t* files);
    Result UpdateCatEntry(uint32_t parent, const HfsCatalogKey* key, uint8_t kind, const void* name,
                          uint32_t length, const HfsCatalogRec* rec);
    Result GetLabel(uint8_t kind, void* target, uint32_t capacity);
    Result CreateNode(CDirHfs* parent, uint8_t kind, const void* name, uint32_t length,
                      uint16_t mode, uint32_t owner, uint32_t group, CFileHfs* linkTo,
                      CFSObject** out, const void* data, uint32_t dataLength);
    Result Rename(CDirHfs* source, uint8_t kind, const void* name, uint32_t length, CFSObject* open,
                  CDirHfs* target, const void* newName, uint32_t newLength, bool volumeName);
    Result Unlink(CDirHfs* dir, uint8_t kind, const void* name, uint32_t length, CFSObject* open);
    Result UnlinkOrphan(CFileHfsRecord* rec, const HfsCatalogKey* key);
    Result DeleteThread(uint32_t id);
    bool IsDirEmpty(uint32_t folder);
    Result DeleteAllExtAttr(uint32_t id, uint32_t* count);
    Result OpenFileEx(CDirHfs* parent, const HfsCatalogRec* rec, const HfsCatalogKey* key,
                      CFileHfs** out);
    Result OpenDirEx(CDirHfs* parent, const HfsCatalogRec* rec, const HfsCatalogKey* key,
                     CDirHfs** out);
    bool IsHiddenInRoot(uint32_t id) const;
    bool IsProtectedId(uint32_t id) const;
    CFSObject* HandleOf(const void* in, size_t inLength) const;

    // Extended attributes.
    Result ListEa(CFileHfsRecord* rec, void* buffer, uint32_t size, uint32_t* needed);
    Result GetEa(CFileHfsRecord* rec, const char* name, uint32_t nameLength, void* buffer,
                 uint32_t size, uint32_t* valueSize);
    Result SetEa(CFileHfsRecord* rec, const char* name, uint32_t nameLength, const void* value,
                 uint32_t valueLength, uint32_t flags);

    // The metadata bitmap: bit b of byte b / 8 (least significant first)
    // for each block the volume needs; `flags` bit 0 adds data forks, bit 1
    // resource forks. Damage found is added to *count.
    Result GetVolumeMetaBitmap(api::IDeviceRWBlock* device, api::IMessage* sink, uint32_t flags,
                               uint8_t** bitmap, uint64_t* blocks, uint32_t* shift,
                               uint32_t* count);
    uint32_t MarkForkAsUsed(const HfsFork* fork, uint8_t forkType, uint32_t owner, uint8_t* bitmap);

    Result OnFsSieve(const void* in, size_t inLength, void* out, size_t outLength);
    Result SaveSieveRuns(HfsRuns* runs, uint32_t total, uint32_t* start);

    // Resizing (control codes 30, 33 and 34).
    Result OnQueryFsShrink(const void* in, size_t inLength, void* out, size_t* returned);
    Result OnFsShrink(const void* in, size_t inLength);
    Result OnFsExtend(const void* in, size_t inLength);
    Result AddBadBlocks(const t_BadBlock* list, uint64_t from);
    Result GrowBitmap(uint64_t bits);
    // Raises *end to the highest end block of a fork's extents.
    Result GetMaxLcn(const HfsFork* fork, uint8_t forkType, uint32_t owner, uint32_t* end);
    // The first block past the last used one below the tail.
    uint32_t UsedEnd() const;
    // Keeps the metadata zone out of the allocator's way (and back).
    void FreezeZone(bool freeze, uint32_t* saved);
    bool HasOpenObjects() const;
    // Ends the transaction and makes it durable: the journal written out,
    // then the device flushed.
    Result FinishDurable(Result r);
    // The volume ends at `bytes`: where the alternate header goes.
    void SetVolumeEnd(uint64_t bytes);
    // The end of the device the volume had before an extend: the last
    // sector of its last block, or of the partial block behind it, that
    // holds this volume's alternate header; `oldBytes` when none does.
    uint64_t FindOldVolumeEnd(uint64_t oldBytes);
    // The journal or its info block lies at or past `limit`.
    bool JournalInCutOff(uint32_t limit) const;
    // Transactions the last shrink committed, one per moved file.
    uint32_t LastShrinkCommits() const { return m_lastShrinkCommits; }

    Result LogError(Result code, int line, const char* source) const;
    void Trace(uint32_t mask, int32_t level, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));
    const HfsVolumeHeader& Header() const { return m_vh; }
    HfsVolumeHeader& MutableHeader() { return m_vh; }
    void SetHeaderChanged(uint32_t flags) { m_headerChanged |= flags; }
    uint32_t HeaderChanged() const { return m_headerChanged; }
    CBTreeHfs* Catalog() const { return m_pCatalog; }
    CBTreeHfs* Extents() const { return m_pExtents; }
    CBTreeHfs* Attributes() const { return m_pAttributes; }
    api::IBitmap* Bitmap() const { return m_pBitmap; }
    HfsRuns* BadBlocks() { return &m_badRuns; }
    HfsRuns* AllocationRuns() { return &m_allocRuns; }
    uint32_t BlockShift() const { return m_blockShift; }
    uint32_t BlockSize() const { return m_vh.blockSize; }
    bool IsReadOnly() const { return m_readOnly; }
    bool IsMounted() const { return m_mounted; }
    uint32_t VolumeFlags() const { return m_volumeFlags; }
    uint32_t FileLinkFolderId() const { return m_fileLinkFolderId; }
    uint32_t DirLinkFolderId() const { return m_dirLinkFolderId; }
    uint64_t DeviceSize() const { return m_deviceSize; }
    uint32_t TailBlocks() const { return m_tailBlocks; }
    uint64_t TruncationStep() const { return m_truncStep; }
    void SetTruncationStep(uint64_t step) { m_truncStep = step; }
    uint32_t InlineAttrLimit() const { return m_inlineAttrLimit; }
    uint64_t FreeBlockCount() const;

    // Counts of live objects, for the tests of teardown.
    uint32_t m_liveDirs = 0;
    uint32_t m_liveFiles = 0;
    uint32_t m_liveEnums = 0;

protected:
    CFileSystemHfs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                   api::IBaseLog* log);
    ~CFileSystemHfs() override;
    void TraceExtents(const char* label, const HfsFork& fork) const;
    uint32_t NowHfs() const;
    // Puts back what the aborted transaction changed in memory; false when
    // something of it already reached the disk.
    bool RestoreAfterAbort();
    Result SetEncodingBit(uint32_t encoding);
    Result ChainNeighbour(uint32_t id, bool setPrev, uint32_t value, CFileHfsRecord* owner);
    Result RewriteFirstLinkAttr(uint32_t folder, uint32_t removed, uint32_t next);
    Result MakeFileLink(CFileHfs* file, uint32_t newId, uint32_t* number, uint32_t* firstLink);
    Result WriteAttrForkRecords(HfsAttrKey* key, HfsRuns* runs, uint64_t size, uint32_t blocks);
    Result FreeAttrRecordBlocks(const uint8_t* record, uint32_t length);
    Result CountDirEntries(uint32_t folder, bool* any);

    uint64_t m_deviceSize = 0;
    // While an extend runs: the old end, before which the alternate header
    // stays until the volume states its new size (0: the device's end).
    uint64_t m_altHeaderEnd = 0;
    uint32_t m_jnlUnit = 512;
    uint32_t m_jnlUnitSectors = 1;
    uint8_t m_blockShift = 9;
    uint8_t m_jnlUnitShift = 9;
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
    uint32_t m_inlineAttrLimit = 0;
    api::IBitmap* m_pBitmap = nullptr;
    HfsRuns m_allocRuns;
    HfsRuns m_badRuns;
    uint32_t m_allocLimit = 0;
    uint32_t m_headerChanged = 0;
    uint16_t* m_pLabel = nullptr;
    uint32_t m_labelLength = 0;
    std::map<uint32_t, CFileHfsRecord*> m_records;
    CFileHfsRecord* m_pChangedHead = nullptr;
    CFileHfsRecord* m_pChangedTail = nullptr;
    HfsCatalogRec m_scratchRec = {};
    HfsCatalogKey m_scratchKey = {};
    HfsCatalogRec m_scratchRec2 = {};
    HfsCatalogKey m_scratchKey2 = {};
    HfsAttrKey m_attrKey = {};
    uint8_t m_attrRec[272] = {};
    uint32_t m_defaultEncoding = 0;
    uint32_t m_cjkSet = 0;
    uint32_t m_journalInfoFileId = 0;
    uint32_t m_journalFileId = 0;
    int32_t m_depth = 0;
    uint64_t m_truncStep = 104857600;
    HfsJournal m_jnl;
    uint32_t m_nextTarget = 0;
    // The transaction's starting point, for an abort.
    HfsVolumeHeader m_vhSaved = {};
    uint32_t m_headerChangedSaved = 0;
    bool m_txDirect = false;
    bool m_inFlushAll = false;
    CNumSetT<uint32_t> m_pendingFree;
    // Freed by committed changes; discarded once those are in the journal.
    CNumSetT<uint32_t> m_discardPending;
    bool m_freedUnsettled = false;
    bool m_readOnly = true;
    bool m_mounted = false;
    bool m_written = false;
    bool m_journalKept = false;
    bool m_lightBitmap = false;
    bool m_formatting = false;
    uint32_t m_lastShrinkCommits = 0;
    friend class CShrinkHfs;
    friend class CFileHfsRecord;
    friend class CHfsRecord;
    friend class CDirHfs;
    friend class CFileHfs;
};

// The formatter: a volume that builds its own header, trees and root.
class CHfsFormat final : public CFileSystemHfs {
public:
    static CHfsFormat* New(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log);
    void Destroy() override;
    Result Create(api::IDeviceRWBlock* device, uint32_t sectorSize, uint32_t blockSize,
                  const t_BadBlock* bad, const OptFormat* options);
    Result PreFormat(const uint16_t* label, uint32_t labelLength);
    Result PostFormat(api::IMessage* sink);
    Result Flush();

private:
    CHfsFormat(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
               api::IBaseLog* log);
    ~CHfsFormat() override;
    Result CreateJournalFiles();

    api::IDeviceRWBlock* m_devices[1] = {};
    const t_BadBlock* m_pBad = nullptr;
    OptFormat m_options = {};
    bool m_haveOptions = false;
    uint32_t m_sectorSize = 512;
    CFileHfs* m_pInfoFile = nullptr;
    CFileHfs* m_pJournalFile = nullptr;
    uint64_t m_journalBytes = 0;
    uint32_t m_nodeSizes[3] = {};
};

}  // namespace VOZD
