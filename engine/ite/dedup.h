// File-block deduplication of a volume: the list of files to process, the
// read-ahead buffers and the entries of the volume, query and file-system
// passes.
#pragma once

#include <cstdint>

#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "ite/ftree_records.h"

namespace api {
class IIndexFile;
}  // namespace api

namespace VOZD {
class CFileSystem;
}  // namespace VOZD

namespace ite {

// The index a deduplicated copy carries in its root.
inline constexpr const char* kDedupIndexName = ".$$dedup.vfi";

// Object flags of the dedup passes.
inline constexpr uint16_t kObjDedupMarked = 0x200;
inline constexpr uint16_t kObjIdsCopied = 0x400;

// Flags of the passes.
inline constexpr uint64_t kDedupSkipCompressed = 0x1;
inline constexpr uint64_t kDedupHashMarkedOnly = 0x20000;
// In treeFlags2: a file whose dedup fails keeps its data and the pass goes on.
inline constexpr uint64_t kDedupGoOnAfterErrors = uint64_t{1} << 28;

// One file of the dedup list.
struct SFileList {
    SFileList* next;
    SFileList* prev;
    NameNode* node;
    SRecordHeader* dataRun;  // first run record with an allocated run; null: disabled
    FAttrBlockId* blockIds;
    uint64_t validSize;
    uint64_t sectors;  // length to process
    uint32_t firstCluster;
    uint32_t reserved;
};
static_assert(sizeof(SFileList) == 64);

// Files to process, sorted by their first cluster (equal keys in the order
// they came), stored in chunks of 4095 entries.
class SDedupList {
public:
    static constexpr uint32_t kIndexSlots = 2048;
    static constexpr uint32_t kChunkEntries = 4095;
    static constexpr uint32_t kChunkBytes = 8 + kChunkEntries * sizeof(SFileList);

    explicit SDedupList(api::IMemoryManager* mm, api::ILog* log = nullptr);
    ~SDedupList() { Clear(); }
    SDedupList(const SDedupList&) = delete;
    SDedupList& operator=(const SDedupList&) = delete;

    // A copy of `entry` put in its place; kErrNoMemory without room.
    api::Result AddChain(const SFileList* entry);
    void Clear();
    // Walks the list round once: false when the links or the order break.
    bool Check() const;

    SFileList* First() const { return m_count != 0 ? m_head.next : nullptr; }
    SFileList* Next(const SFileList* e) const { return e->next != &m_head ? e->next : nullptr; }
    uint32_t Count() const { return m_count; }
    uint32_t Chunks() const { return m_chunks; }

private:
    void RebuildIndex();

    api::IMemoryManager* m_mm;
    api::ILog* m_log;
    SFileList* m_index[kIndexSlots] = {};
    SFileList m_head{};
    uint32_t m_count = 0;
    uint32_t m_chunks = 0;
    void* m_chunk = nullptr;  // newest chunk: its first word links the previous one
};

// A read-ahead buffer: up to 64 sorted runs of volume sectors.
struct SPrefetchBuff {
    static constexpr uint32_t kMaxRuns = 64;
    struct Run {
        uint64_t sector;
        uint64_t count;  // 0: merged into the run before it
        uint8_t* data;
    };
    uint8_t* data;      // the allocation; the data area starts 4096-aligned inside it
    uint64_t capacity;  // sectors
    uint64_t free;      // sectors
    uint32_t maxRuns;
    uint32_t runCount;
    Run runs[kMaxRuns];
};

// Bytes of the 512-byte units of `data` up to and including the last that
// is not all zeros; 0 when all are zero or `bytes` is below 512.
uint64_t GetNotzeroSize(api::IMemoryManager* mm, const void* data, uint64_t bytes);

// Deduplicates the files of a volume into the registry's dedup service
// (0xFB0C); optionally copies what remains to `target` and saves the tree
// with its block ids into `resultIndex`. Flags: bit 0 leaves compressed
// files out, bit 1 writes no index into the target.
api::Result ITE_FBDedupVolume(api::IInterface* services, api::IDeviceRWBlock* source,
                              api::IIndexFile* previousIndex, api::IIndexFile* sourceIndex,
                              api::IIndexFile* resultIndex, api::IDeviceRWBlock* target,
                              uint32_t flags, uint8_t excludeNameKind, const void* excludeList);
inline constexpr uint32_t kDedupNoTargetIndex = 0x2;

// Checks that the service holds every block the index names (only those of
// the files the path list selects, when it holds any).
api::Result ITE_FBDedupQueryBlocks(api::IInterface* services, api::IIndexFile* index,
                                   uint8_t nameKind, const void* pathList, uint64_t unused,
                                   void* unusedCallback);

// Deduplicates the files of a mounted file system, read through it, into
// `resultIndex`. Flags: 4 saves the index even when nothing changed, 8 takes
// the tree from `previousIndex`. State bit 0: nothing changed; bit 1: no names.
inline constexpr uint32_t kDedupFilesForceSave = 0x4;
inline constexpr uint32_t kDedupFilesFromIndex = 0x8;
// State bit: files that could not be opened kept their data, without ids.
inline constexpr uint32_t kDedupFilesUnopened = 0x4;
api::Result ITE_FBDedupFiles(api::IInterface* services, VOZD::CFileSystem* fileSystem,
                             api::IIndexFile* previousIndex, api::IIndexFile* resultIndex,
                             uint32_t flags, uint8_t nameKind, const void* pathList,
                             const void* excludeList, uint64_t unused, void* unusedCallback,
                             uint32_t* state);

// Brings `target` in line with a source (a device or a mounted file
// system, exactly one), deduplicates the source and saves into
// `resultIndex` the target's tree with the source files' ids.
api::Result ITE_FBDedupSync(api::IInterface* services, api::IDeviceRWBlock* sourceDevice,
                            VOZD::CFileSystem* sourceFs, api::IIndexFile* targetIndex,
                            uint32_t flags, api::IDeviceRWBlock* target,
                            api::IIndexFile* resultIndex, uint8_t nameKind, const void* pathList,
                            const void* list1, const void* list2, const void* dedupPaths);

}  // namespace ite
