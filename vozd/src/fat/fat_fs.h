// The FAT12, FAT16 and FAT32 volume, its directories and files. A directory
// is held in memory whole; the FAT is reached through a small cache of
// fragments, and a cluster bitmap built from it at mount answers free space.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/byte_order.h"
#include "vozd/src/fat/fat.h"
#include "vozd/src/fs_object.h"

namespace VOZD {

class CFileSystemFat;
class CFatDir;
class CFatFile;

inline constexpr uint32_t kFatFree = 0;
inline constexpr uint32_t kFatBad = 0xFFFFFF7;
inline constexpr uint32_t kFatEoc = 0xFFFFFFF;
inline constexpr uint32_t kFatReservedFirst = 0xFFFFFF0;
inline constexpr uint32_t kFatEocFirst = 0xFFFFFF8;
// A directory table of this size or more is refused.
inline constexpr uint64_t kFatDirLimit = 0x400020;
// The entries a whole-FAT scan decodes at a time (ReadEntries).
inline constexpr uint32_t kFatScanChunk = 16384;
// The attribute bit the driver adds to the first attribute word.
inline constexpr uint32_t kFatObjectFlag = 0x4000000;

struct FatRun {
    uint32_t vcn;
    uint32_t lcn;
    uint32_t length;
};

// Called by the cluster moves before each piece: (object, first virtual
// cluster, source cluster, destination cluster, count, context); non-zero
// stops the move with that answer.
using FatMoveCallback = Result (*)(CFSObject* object, uint32_t vcn, uint32_t source,
                                   uint32_t destination, uint32_t count, void* context);

// One decoded entry set of a directory table.
struct FATSearchInfo {
    uint32_t position;   // first slot
    uint32_t slots;      // long-name entries + 1
    uint32_t shortSlot;  // the short entry
    uint16_t name[260];  // UTF-16, long name or readable short name
    uint32_t nameLength;
    char shortName[13];  // readable, without case
    uint32_t shortLength;
    uint8_t entry[32];
};

class CFatEntryNumerator final : public CEntryNumerator {
public:
    static CFatEntryNumerator* Create(api::IBaseMemoryManager* mm);
    void Destroy() override;
    void Reset() override {
        m_position = 0;
        m_first = true;
    }
    void SetPosition(uint64_t position) override {
        m_position = position;
        m_first = true;
    }
    // The name a search looks for; "*" matches every name. No other
    // character is a wildcard.
    Result Init(api::IBaseStringManager* sm, uint8_t kind, const void* pattern, uint32_t length);
    // Whether a long name (kind 2) or a short name (kind 8) is the pattern.
    Result MatchName(api::IBaseStringManager* sm, uint8_t kind, const void* name, uint32_t length,
                     bool* match);
    bool m_first = true;
    bool m_matchAll = true;

private:
    explicit CFatEntryNumerator(api::IBaseMemoryManager* mm) : CEntryNumerator(mm) {}
    ~CFatEntryNumerator() override = default;
    std::vector<uint16_t> m_wide;  // the pattern as UTF-16
    std::vector<char> m_narrow;    // its up-cased short-name form
    bool m_haveWide = false;
    bool m_haveNarrow = false;
};

class CFatDir final : public CDir {
public:
    using CDir::Create;
    using CDir::ReadSymLink;

    static CFatDir* New(CFileSystemFat* fs);
    // Root when `set` is null.
    Result Init(CDir* parent, const FATSearchInfo* set);

    void Destroy() override;
    Result GetObjectInfo(FileInfo* info) override;
    Result SetObjectInfo(const FileInfo* info, uint32_t mask) override;
    uint64_t GetObjectID() const override { return m_id; }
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
    Result StartFind(CEntryNumerator** out, uint32_t options) override;
    Result FindNext(CEntryNumerator* numerator, FileInfo* info) override;
    Result GetFileInfo(uint8_t kind, const void* name, uint32_t length, FileInfo* info) override;
    Result Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                  CDir* newDir, const void* newName, uint32_t newLength) override;
    uint64_t GetSize() override { return uint64_t(m_slots) * 32; }
    uint64_t GetSizeBytes() const { return uint64_t(m_slots) * 32; }

    // The next valid entry set at or after slot `from` (labels, "." and ".."
    // included when `all`); false at the end of the table.
    bool NextSet(uint32_t from, FATSearchInfo* set, bool all) const;
    // Case-insensitive lookup by long or short name.
    Result Find(uint8_t kind, const void* name, uint32_t length, FATSearchInfo* set) const;
    uint32_t StartCluster() const { return m_start; }
    const uint8_t* Table() const { return m_table.data(); }
    uint32_t SlotCount() const { return m_slots; }
    uint8_t* Slot(uint32_t index) { return m_table.data() + size_t(index) * 32; }
    // Fills a record from a set of this directory.
    void GetEntryInfo(const FATSearchInfo& set, FileInfo* info) const;
    // A subdirectory object for a set of this directory, initialised and
    // loaded but not linked as open; null and the error on failure.
    Result CreateInitDirObject(const FATSearchInfo& set, CFatDir** out);
    // The readable 8.3 name of a short entry ("BASE.EXT", NUL-terminated,
    // at most 12 characters), case bits applied when asked; returns `buffer`.
    static char* GetEntryShortName(const uint8_t* entry, char* buffer, bool applyCase,
                                   uint16_t* length);
    // The checksum long-name entries carry of the 11 name bytes as stored.
    static uint8_t GetShortNameCheckSum(const uint8_t* name);
    void MarkDirty() { m_dirty = true; }
    // Writes the table back when changed.
    Result WriteBack();
    // Updates the short entry of a set this directory holds.
    uint8_t* EntryAt(uint32_t shortSlot) { return Slot(shortSlot); }
    uint32_t EntryPos() const { return m_entryPos; }
    uint32_t EntrySlots() const { return m_entrySlots; }
    uint32_t EntryShortSlot() const { return m_entryPos + m_entrySlots - 1; }
    // Reads the whole table of the start cluster's chain (or the fixed root).
    Result Load();
    // True when the directory holds no entry but "." and "..".
    bool IsEmpty() const;
    CFileSystemFat* Volume() const { return m_pFs; }
    // Moves `count` clusters from virtual cluster `vcn` to `destination`
    // on; a new first cluster is written into ".", the parent's entry (or
    // the boot sector) and ".." of every subdirectory.
    Result MoveFile(uint32_t vcn, uint32_t destination, uint32_t count, FatMoveCallback callback,
                    void* context, bool noTransfer);
    const std::vector<FatRun>& Runs() const { return m_runs; }
    // Opens the object of a set found by NextSet (the open one when open).
    Result OpenEntry(const FATSearchInfo& set, CFSObject** out) { return OpenSet(set, out); }

private:
    explicit CFatDir(CFileSystemFat* fs);
    Result WriteSlotSector(uint32_t slot);
    ~CFatDir() override;
    Result CreateEx(uint8_t kind, const void* name, uint32_t length, bool dir, CFSObject** out);
    Result OpenSet(const FATSearchInfo& set, CFSObject** out);
    Result RemoveSet(const FATSearchInfo& set);
    Result MakeShortName(const uint16_t* name, uint32_t length, uint8_t field[11],
                         uint8_t* caseByte, bool* needLong);
    bool ShortNameTaken(const uint8_t field[11]) const;
    uint32_t FindFreeRun(uint32_t count) const;
    Result Grow();
    bool IsWithinSubtreeOf(const CFatDir* ancestor) const;

    CFileSystemFat* m_pFs;
    uint64_t m_id = 0;
    uint32_t m_start = 0;
    uint32_t m_slots = 0;
    uint32_t m_entryPos = 0;
    uint32_t m_entrySlots = 0;
    std::vector<uint8_t> m_table;
    std::vector<FatRun> m_runs;
    bool m_dirty = false;
    bool m_deleteOnClose = false;
    friend class CFileSystemFat;
    friend class CFatFile;
};

class CFatFile final : public CFile {
public:
    static CFatFile* New(CFileSystemFat* fs);
    Result Init(CFatDir* parent, const FATSearchInfo& set);

    void Destroy() override;
    Result GetObjectInfo(FileInfo* info) override;
    Result SetObjectInfo(const FileInfo* info, uint32_t mask) override;
    uint64_t GetObjectID() const override { return m_id; }
    Result Flush(bool close) override;
    Result GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) override;
    Result SetSize(uint64_t size, const uint64_t* validSize, uint64_t* allocatedSize) override;
    Result Read(uint64_t offset, size_t* done, void* buffer, size_t length) override;
    Result Write(uint64_t offset, size_t* done, const void* buffer, size_t length) override;
    Result GetMap(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) override;

    uint32_t StartCluster() const { return m_start; }
    uint32_t Position() const { return m_pos; }
    const std::vector<FatRun>& Runs() const { return m_runs; }
    Result LoadRuns();
    void MarkUnlinked() { m_unlinked = true; }
    // Moves `count` clusters from virtual cluster `vcn` to `destination` on.
    Result MoveFile(uint32_t vcn, uint32_t destination, uint32_t count, FatMoveCallback callback,
                    void* context, bool noTransfer);
    // Appends the listed extents (cluster indexes, as code 51 gives them).
    Result SetExtents(const uint8_t* record, size_t length);

private:
    explicit CFatFile(CFileSystemFat* fs);
    ~CFatFile() override;
    uint64_t Allocated() const;
    Result Resize(uint64_t size);
    Result ZeroRange(uint64_t from, uint64_t to);
    Result UpdateEntry();

    CFileSystemFat* m_pFs;
    uint64_t m_id = 0;
    uint32_t m_start = 0;
    uint32_t m_pos = 0;
    uint32_t m_slots = 0;
    uint64_t m_size = 0;
    uint64_t m_validSize = 0;
    uint8_t m_entry[32] = {};
    std::vector<FatRun> m_runs;
    bool m_runsLoaded = false;
    bool m_entryDirty = false;
    bool m_unlinked = false;
    friend class CFatDir;
    friend class CFileSystemFat;
};

class CFileSystemFat : public CFileSystem {
public:
    void Destroy() override;
    Result Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                uint64_t* status) override;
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
    Result GetParent(CFSObject* object, CDir** parent) override;

    // Width operations. CheckBoot: the common checks here, the width's own
    // conditions in the overrides.
    virtual bool CheckBoot();
    virtual bool IsPossible() const = 0;
    virtual uint32_t GetFATEntrySize2() const = 0;
    virtual uint32_t ReadFAT(const uint8_t* buffer, uint32_t index) const = 0;
    virtual void WriteFAT(uint8_t* buffer, uint32_t index, uint32_t value) const = 0;
    virtual uint32_t GetFATSize() const = 0;
    virtual uint32_t RootCluster() const { return 0; }
    virtual uint32_t GetStartLcn(const uint8_t* entry) const;
    virtual void SetStartLcn(uint8_t* entry, uint32_t cluster) const;
    // The index of the entry's extended attributes in "EA DATA. SF";
    // FAT32 has none and answers 0xFFFFFFFF.
    virtual uint32_t GetEaHandle(const uint8_t* entry) const;
    virtual void SetEaHandle(uint8_t* entry, uint32_t handle) const;
    virtual VolumeState GetState();
    virtual bool SetState(VolumeState state);
    // The file-system type bit of the width.
    virtual uint64_t GetVozdFsType() const = 0;
    // The serial number (4 bytes) and label (11 bytes) of the boot image,
    // changed in place by the label and serial writes.
    virtual uint8_t* GetSerialNum() {
        return BootImage() + offsetof(FatBootSector, fat16.BS_VolID);
    }
    virtual uint8_t* GetBootLabel() { return m_boot.fat16.BS_VolLab; }
    virtual uint8_t GetBIOSDriveNumber() const { return m_boot.fat16.BS_DrvNum; }

    Result GetFAT(uint32_t cluster, uint32_t* value);
    // The contiguous clusters from `cluster` on and the FAT value after them.
    Result GetFragmentLength(uint32_t cluster, uint32_t* count, uint32_t* next);
    // The identifier of the set at `index` of `dir` (the index alone
    // without a directory).
    uint64_t GetObjectPos(const CFatDir* dir, uint32_t index) const;
    Result SetFAT(uint32_t cluster, uint32_t value);
    // Entries [first, first + count) below MaxLcn, in order, by one pass over
    // their fragments; no check of the values (GetFAT refuses a self-loop).
    Result ReadEntries(uint32_t first, uint32_t count, uint32_t* out);
    Result FlushFat();
    // The runs of a chain. `want` > 0 stops after that many clusters;
    // otherwise the chain is followed to its end, at most `limit` clusters.
    Result GetChain(uint32_t start, uint32_t want, uint64_t limit, std::vector<FatRun>* runs,
                    uint32_t* last);
    // Appends `count` clusters after `last` (0: a new chain); runs updated.
    Result ExtendChain(std::vector<FatRun>* runs, uint32_t count, uint32_t* first);
    // Keeps the first `keep` clusters of the chain of `runs`.
    Result ShrinkChain(std::vector<FatRun>* runs, uint32_t keep);
    Result ReadWriteClusters(bool write, const std::vector<FatRun>& runs, uint64_t offset,
                             void* buffer, size_t length);
    Result ReadFixedRoot(std::vector<uint8_t>* table);
    Result WriteFixedRoot(const std::vector<uint8_t>& table);
    // `meta`: a transfer of other than whole data clusters, which the
    // statistics count apart.
    Result DeviceRead(uint64_t offset, void* buffer, size_t length, bool meta = true);
    Result DeviceWrite(uint64_t offset, const void* buffer, size_t length, bool meta = true);
    Result LogError(Result code, int line) const;
    Result ReInit(uint64_t flags, uint64_t* status) override;
    // Lays a new volume over the boot sector of `device`; nothing is written.
    Result Create(api::IDeviceRWBlock* device, uint8_t drive, uint32_t serial, const uint8_t* label,
                  uint64_t totalSectors, uint32_t sectorsPerCluster, uint32_t fatSize,
                  uint32_t fats, uint32_t rootDirSectors, uint32_t reserved);
    // Rewrites the width's fields of the boot image for a new layout.
    virtual bool UpdateBoot(uint8_t drive, uint32_t serial, const uint8_t* label, uint32_t fatSize,
                            uint32_t reserved, uint32_t rootDirSectors) = 0;
    // Sector 0; with `full` on FAT32 the whole reserved area.
    virtual Result WriteBoot(bool full);
    virtual void SetRootCluster(uint32_t) {}
    Result ResetFAT();
    // One free run from `hint` on (the allocation hint when past the end),
    // taken; flag 1 wants the whole count in one run.
    Result LookForFreeSpace(uint32_t hint, uint32_t count, uint32_t* start, uint32_t* length,
                            uint32_t flags);
    // Copies `count` clusters of an object from virtual cluster `vcn` to
    // `destination` on. Overlapping ranges are copied in the safe direction;
    // an overlap with no safe order is refused.
    Result CopyFragment(uint32_t start, uint32_t vcn, uint32_t destination, uint32_t count,
                        std::vector<FatRun>* runs, CFSObject* object, FatMoveCallback callback,
                        void* context, bool noTransfer);
    // CopyFragment, then the chain is relinked through the destination. The
    // cluster bitmap is the caller's. With `freed`, the old clusters that
    // are not reused keep their entries and are handed back, so that the
    // caller can point at the new chain before the old one goes.
    Result MoveFile(uint32_t start, uint32_t vcn, uint32_t destination, uint32_t count,
                    std::vector<FatRun>* runs, CFSObject* object, FatMoveCallback callback,
                    void* context, bool noTransfer, std::vector<uint32_t>* freed = nullptr);
    // Clears the entries of truncated chains once the directories are out.
    Result ReleaseDeferred();
    // Frees clusters in the FAT (not the bitmap).
    Result ClearEntries(const std::vector<uint32_t>& clusters);
    // The extend and shrink entries (fatext.cpp, fatshrnk.cpp).
    Result OnQueryFsExtend(void* out, size_t* returned);
    Result ExtendVolume(api::IMessage* sink, bool verify, uint64_t newSize,
                        api::IRestartSaver* saver);
    Result OnQueryFsShrink(const void* in, size_t inLength, void* out, size_t* returned);
    Result OnFsShrink(const void* in, size_t inLength);
    Result Trim(uint64_t start, uint64_t length, uint64_t minimum, uint64_t* trimmed);
    // The restart saver of the resize running now, which its layout
    // changes go through; null: none, and they are written unprotected.
    api::IRestartSaver* RestartSaver() const { return m_restartSaver; }
    const VOZD_FILESYSTEM_STATISTICS& Statistics() const { return m_stats; }
    void CountFileRead(uint64_t bytes) {
        ++m_stats.fileReads;
        m_stats.fileReadBytes += bytes;
    }
    void CountFileWrite(uint64_t bytes) {
        ++m_stats.fileWrites;
        m_stats.fileWriteBytes += bytes;
    }
    void CountCreate(bool ok) {
        ++m_stats.creates;
        ++(ok ? m_stats.createsSucceeded : m_stats.createsFailed);
    }
    // The smallest MaxLcn (cluster count + 2) of the width: 3, 4087 or
    // 65527, from the published cluster-count limits.
    virtual uint32_t GetFsMinSize() const = 0;
    // The smallest cluster count of the width: 1, 4085 or 65525.
    uint32_t MinClusters() const { return GetFsMinSize() - 2; }
    // Turns this object into a volume of another width (the type bit) over
    // the same devices and services, mounted anew from the disk; the caller
    // keeps the same object.
    static Result Revive(CFileSystemFat* fs, uint64_t type);
    // True when the root's HIBERFIL.SYS holds an image Windows would resume.
    bool IsHibernated();
    // kErrObjectsOpen, after asking for a full shutdown, when it is.
    Result RefuseIfHibernated(api::IMessage* sink);
    // One past the last used cluster, not below the width's smallest count.
    uint32_t UsedLimit() const;
    // Exactly `count` free clusters in [2, limit) from `hint` on, wrapping.
    bool FindFreeBelow(uint32_t count, uint32_t hint, uint32_t limit, uint32_t* start) const;
    // Sector 0, the FAT32 backup and FSInfo sectors (free count of the bitmap),
    // sector 0 last; the rest of the reserved area is left as it is.
    Result WriteBootSectors(bool boot = true);
    // Only the FAT32 FSInfo sectors, with the bitmap's free count.
    Result WriteFsInfo();
    // The new total of a volume cut at its end: boot fields, MaxLcn and the
    // bitmap follow; nothing is written.
    void CutTotalSectors(uint64_t total);
    // Points the volume at another view of its device (a journal), or back.
    api::IDeviceRWBlock* SwapDevice(api::IDeviceRWBlock* device) {
        api::IDeviceRWBlock* old = m_pDevice;
        m_pDevice = device;
        return old;
    }
    void SetReadOnly(bool readOnly) { m_readOnly = readOnly; }
    // Every cluster free but 0 and 1; the FAT is not touched.
    void ClearBitmap() {
        m_bitmap.assign((size_t(m_maxLcn) + 63) / 64, 0);
        m_free = m_maxLcn;
        MarkCluster(0, true);
        MarkCluster(1, true);
        m_hint = 2;
    }
    // Logs the geometry under a caption ("source", "destination").
    void TraceFatInfo(const char* caption);
    uint32_t FirstDataSector() const { return m_firstDataSector; }
    uint32_t FirstRootSector() const { return m_firstRootSector; }
    uint32_t NumFats() const { return m_numFats; }
    uint32_t ReservedSectors() const { return m_reserved; }
    uint32_t RootSectors() const { return m_rootDirSectors; }
    uint32_t FatSectors() const { return m_fatSize; }
    uint64_t TotalSectors() const { return m_totalSectors; }
    uint32_t SectorsPerCluster() const { return m_boot.BPB_SecPerClus; }
    const uint8_t* BootImage() const { return reinterpret_cast<const uint8_t*>(&m_boot); }
    uint8_t* BootImage() { return reinterpret_cast<uint8_t*>(&m_boot); }
    const FatBootSector& Boot() const { return m_boot; }
    FatBootSector& Boot() { return m_boot; }
    uint32_t SectorShift() const { return m_sectorShift; }
    uint32_t SectorSize() const { return m_sectorSize; }
    uint32_t Hint() const { return m_hint; }
    void SetHint(uint32_t hint) { m_hint = hint; }
    bool m_maintenance = false;  // extend, shrink or a metadata scan at work
    bool m_keepCopyBuffer = false;

    uint64_t ClusterOffset(uint32_t cluster) const {
        return m_dataOffset + (uint64_t(cluster - 2) << m_clusterShift);
    }
    uint32_t ClusterSize() const { return m_clusterSize; }
    uint32_t ClusterShift() const { return m_clusterShift; }
    uint32_t MaxLcn() const { return m_maxLcn; }
    uint64_t FreeClusters() const { return m_free; }
    bool ReadOnly() const { return m_readOnly; }
    bool IsClusterUsed(uint32_t cluster) const {
        return (m_bitmap[cluster >> 6] >> (cluster & 63)) & 1;
    }
    void MarkCluster(uint32_t cluster, bool used);
    uint64_t NowStamp(uint8_t* ms10) const;
    int32_t Bias() const { return m_pTime != nullptr ? m_pTime->GetBias() : 0; }
    // The fields of `info` that `mask` names (attributes, times, size) into
    // a 32-byte short entry; false when the mask names none of them. A null
    // entry is left alone.
    bool UpdateEntry(uint8_t* entry, const FileInfo* info, uint32_t mask) const;
    uint32_t DirIdCluster(const CFatDir* dir) const;
    void LinkDirty(CFatDir* dir);
    void UnlinkDirty(CFatDir* dir);
    CFSObject* HandleOf(const void* in, size_t inLength) const;
    // fill (may be null: zeros) makes the bytes of each write.
    Result Wipe(bool freeClusters, bool slack, void (*fill)(unsigned char*, unsigned long));
    Result Sieve(uint32_t step, bool toFile, uint64_t* changed);
    Result SetShortName(CFSObject* object, uint8_t kind, const void* name, uint32_t length);
    Result GetVolumeMetaBitmap(api::IDeviceRWBlock* device, uint8_t** bitmap, uint64_t* bits,
                               uint32_t* clusterPower, uint64_t* errors);
    // Holds a resize's saver on the file system while the resize runs.
    class SaverHold {
    public:
        SaverHold(CFileSystemFat* fs, api::IRestartSaver* saver) : m_fs(fs) {
            m_fs->m_restartSaver = saver;
        }
        ~SaverHold() { m_fs->m_restartSaver = nullptr; }
        SaverHold(const SaverHold&) = delete;
        SaverHold& operator=(const SaverHold&) = delete;

    private:
        CFileSystemFat* m_fs;
    };
    uint32_t m_liveDirs = 0;
    uint32_t m_liveFiles = 0;
    uint32_t m_liveEnums = 0;

protected:
    api::IRestartSaver* m_restartSaver = nullptr;
    using CFileSystem::CFileSystem;
    ~CFileSystemFat() override;
    // Closes the open tree and writes what is pending; the widths call it
    // first in their destructors, while their operations still answer.
    void Unmount();

    struct CFatFragment {
        uint32_t index;
        uint32_t sectors;
        uint64_t used;
        bool dirty;
        // The changed bytes: only their sectors are written back.
        size_t dirtyFirst = 0;
        size_t dirtyEnd = 0;
        std::vector<uint8_t> bytes;
        void Touch(size_t first, size_t end) {
            if (!dirty) {
                dirtyFirst = first;
                dirtyEnd = end;
            } else {
                dirtyFirst = std::min(dirtyFirst, first);
                dirtyEnd = std::max(dirtyEnd, end);
            }
            dirty = true;
        }
    };
    Result Fetch(uint32_t index, CFatFragment** out);
    // The fragment of entry `cluster`, fetched, and the entry's index in it.
    Result Locate(uint32_t cluster, CFatFragment** out, uint32_t* within);
    // The entries of a fragment that its bytes hold whole.
    uint32_t WholeEntries(const CFatFragment* fragment) const;
    // Decodes the entries from n to `end`, or to the end of fragment
    // `index` when that comes first, into out[n - first]; n moves past them.
    Result DecodeFragment(const CFatFragment& f, uint32_t index, uint32_t first, uint32_t end,
                          uint32_t* n, uint32_t* out);
    void DropFragments();
    bool UpdateBoot16(uint8_t drive, uint32_t serial, const uint8_t* label, uint32_t fatSize,
                      uint32_t rootDirSectors, const char* type);
    // An 11-byte label field from `label`, or blanks when it is null.
    static void FillLabel(uint8_t* field, const uint8_t* label);
    // Geometry from the boot image, MaxLcn cut to the FAT; false when the
    // width cannot hold it.
    bool Derive();
    Result WriteFragment(CFatFragment* fragment);
    Result BuildBitmap();
    // The FSInfo sector with that count and hint at BPB_FSInfo and its
    // backup, each only inside the reserved area.
    Result WriteFsInfoSectors(uint32_t freeCount, uint32_t nextFree);

    FatBootSector m_boot{};
    uint32_t m_sectorSize = 0;
    uint32_t m_clusterSize = 0;
    uint32_t m_sectorShift = 0;
    uint32_t m_clusterShift = 0;
    uint32_t m_reserved = 0;
    uint32_t m_numFats = 0;
    uint32_t m_fatSize = 0;
    uint32_t m_rootEntries = 0;
    uint64_t m_totalSectors = 0;
    uint32_t m_firstRootSector = 0;
    uint32_t m_rootDirSectors = 0;
    uint32_t m_firstDataSector = 0;
    uint32_t m_maxLcn = 0;
    uint64_t m_dataOffset = 0;
    uint32_t m_hint = 2;
    uint64_t m_free = 0;
    bool m_readOnly = false;
    bool m_mounted = false;
    bool m_unmounted = false;
    bool m_metaWritten = false;
    uint32_t m_fragSectors = 150;
    uint32_t m_fragEntries = 0;
    uint32_t m_fragCount = 0;
    uint32_t m_fragMax = 1;
    uint64_t m_useClock = 0;
    std::vector<CFatFragment*> m_fragments;
    std::vector<CFatFragment*> m_fragSlots;  // by fragment index; null: not held
    uint32_t m_entryNibbles = 8;             // GetFATEntrySize2, asked once per layout
    CFatFragment* m_lastFragment = nullptr;  // the one Locate found last, at m_lastIndex
    uint32_t m_lastIndex = 0;
    uint32_t m_lastBase = 0;
    std::vector<uint64_t> m_bitmap;
    std::vector<CFatDir*> m_dirtyDirs;
    std::vector<uint8_t> m_copyBuffer;
    std::vector<uint32_t> m_deferredFree;  // freed, entries not yet cleared
    bool m_noDiscard = false;
    VOZD_FILESYSTEM_STATISTICS m_stats{};
};

// Logs an error of an internal step with its source position; returns it.
inline Result FatFail(api::IBaseLog* log, Result code, const char* source, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), source, uint64_t(line));
    }
    return code;
}
// True when the set's short name is `name` (given in upper case), in any case.
bool FatIsShortName(const FATSearchInfo& set, const char* name);
// The paging, hibernation and swap files, which Windows makes anew.
bool FatIsSystemFile(const FATSearchInfo& set);

// Keeps the volume's 2 MiB move buffer from one move to the next while a
// maintenance run lasts, instead of making it anew for every run moved.
class FatCopyBufferScope {
public:
    explicit FatCopyBufferScope(CFileSystemFat* fs) : m_fs(fs), m_old(fs->m_keepCopyBuffer) {
        fs->m_keepCopyBuffer = true;
    }
    ~FatCopyBufferScope() { m_fs->m_keepCopyBuffer = m_old; }
    FatCopyBufferScope(const FatCopyBufferScope&) = delete;
    FatCopyBufferScope& operator=(const FatCopyBufferScope&) = delete;

private:
    CFileSystemFat* m_fs;
    bool m_old;
};

// The boot area of a volume cut at its end to `newBytes`, through the
// journal; the FAT keeps its size.
Result FatCorrectBoot(CFileSystemFat* fs, uint64_t newBytes, uint32_t sectorSize);

}  // namespace VOZD
