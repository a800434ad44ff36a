// The exFAT checker: boot regions, the root's system entries, every entry
// set of the tree, the allocations, the allocation bitmap and lost clusters.
// It works on its own copies of the directories and of the FAT blocks it
// reads, so a check-only run writes nothing; in fix mode the copies that
// changed are written back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/api/message.h"
#include "core/api/rwblock.h"
#include "core/api/string.h"
#include "core/api/time.h"
#include "vozd/src/exfat/exfat_format.h"
#include "vozd/src/exfat/exfat_fs.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/fs_records.h"

namespace VOZD {

// Buckets of entry indexes by 16-bit name hash, 2^k buckets for the
// directory's entry count.
class CHashIndex {
public:
    bool Init(uint32_t entries, uint32_t step);
    // Appends `index` to the hash's bucket; the bucket (before the append)
    // is returned through `bucket`.
    bool QueryAndAdd(uint16_t hash, uint32_t index, std::vector<uint32_t>** bucket);
    void Remove(uint16_t hash, uint32_t index);

private:
    uint32_t Bucket(uint16_t hash) const;
    uint32_t m_bits = 10;
    uint32_t m_step = 10;
    std::vector<std::vector<uint32_t>> m_buckets;
};

// A volume object that builds its members from the boot sector itself; it
// is never mounted, so the volume's own write paths (which mark the volume
// dirty on their first write) never run.
class CCheckExFat final : public CFileSystemExFat {
public:
    // Null when out of memory; freed by Destroy.
    static CCheckExFat* New(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                            api::ITime* time);

    Result DoCheck(api::IMessage* sink, api::IDeviceRWBlock* device, const OptCheck* options);

    CHKDSK_INFO m_info = {};
    uint32_t m_status = 1;

    // One directory read into memory.
    struct Dir {
        std::string path;
        uint32_t firstCluster = 0;
        uint64_t size = 0;
        bool contiguous = false;
        uint32_t depth = 0;
        std::vector<uint32_t> clusters;
        std::vector<uint8_t> data;
        bool changed = false;
        uint32_t Entries() const { return uint32_t(data.size() / 32); }
        exFatDirEntry* At(uint32_t i) { return reinterpret_cast<exFatDirEntry*>(&data[i * 32u]); }
    };

    // The allocation of a stream (or of a system entry).
    struct Alloc {
        uint8_t flags = 0;
        uint32_t first = 0;
        uint64_t length = 0;
        uint64_t valid = 0;
    };

    CCheckExFat(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time);
    ~CCheckExFat() override = default;

    // Deepest directory the walk descends into, and the longest path kept
    // for the messages.
    static constexpr uint32_t kMaxDepth = 4096;
    static constexpr size_t kMaxPath = 400;

private:
    // Phases.
    Result VerifyAndFixBootRegion(bool* problem);
    Result ProcessRootDir(Dir* root, bool secondPass, bool* problem);
    Result WalkDirectoryTree(bool* problem);
    Result VerifyAndFixDirEntry(Dir* dir, uint32_t index, uint32_t* step, bool* problem);
    Result VerifyAndFixStreamDirent(Dir* dir, uint32_t fileIndex, uint32_t streamIndex, bool* freed,
                                    bool* problem);
    Result VerifyAndFixAllocation(Dir* dir, uint32_t index, const std::string& name, Alloc* alloc,
                                  bool isDir, bool* changed);
    // Stops after `limit` clusters (the length the data needs): a longer
    // chain is cut there, its tail left to the bitmap phase.
    Result VerifyGenericAllocation(Dir* dir, uint32_t index, bool* changed);
    // A contiguous allocation left whole by the walk: its directory, its
    // entry and how many of its clusters come before the first shared one.
    struct Deferred {
        uint32_t dirCluster;
        std::vector<uint32_t> dirClusters;
        uint32_t index;
        uint32_t kept;
    };
    Result ReWalkDirectoryTree(bool* problem);
    Result ReWalkDeferred(bool* problem);
    Result FixCrossLink(Dir* dir, const Deferred& d);
    Result CopyClusters(uint32_t from, uint32_t count, uint32_t* first);
    Result ScrubChain(uint32_t first, bool stopAtCross, bool isDir, const std::string& path,
                      uint32_t offset, const std::string& name, uint32_t* count, bool* cut,
                      bool* cross, uint32_t limit = 0xFFFFFFFF);
    void TruncateCrossLink(Alloc* alloc, uint32_t kept, uint32_t lastKept);
    bool FindDirEntry(Dir* dir, uint32_t start, uint32_t end, const uint16_t* name,
                      uint32_t length);
    Result VerifyAndFixVolumeBitmap(bool* problem);
    Result RecoverLostClusters();
    Result RebuildUpCase();
    Result TakeRootRun(uint32_t need, uint32_t* first, uint32_t* slot);
    Result MarkContinuesChain(uint32_t first, uint32_t count);
    Result FreeChain(uint32_t first, uint32_t count);
    Result AllocChain(uint32_t count, std::vector<uint32_t>* clusters);
    bool IsBreak(bool clear);

    // Helpers.
    Result ReadDirectory(Dir* dir);
    Result WriteDirectory(Dir* dir);
    Result LoadChain(uint32_t first, uint32_t count, std::vector<uint32_t>* clusters);
    Result GetFat(uint32_t cluster, uint32_t* value);
    Result SetFat(uint32_t cluster, uint32_t value);
    Result FlushFat();
    Result WriteBitmap();
    Result FindFreeEntries(Dir* dir, uint32_t count, uint32_t* index);
    bool IsMarked(uint32_t cluster) const;
    void Mark(uint32_t cluster);
    void Unmark(uint32_t cluster);
    uint64_t CountMarked() const;
    void FreeSet(Dir* dir, uint32_t index);
    void FixSetChecksum(Dir* dir, uint32_t index);
    std::string Utf8(const uint16_t* units, uint32_t count);
    std::string SetName(Dir* dir, uint32_t fileIndex, std::vector<uint16_t>* units);
    uint16_t Fold(uint16_t c) const { return ExFatFold(c, m_upcaseTable.data()); }
    uint64_t HeapOffset(uint32_t cluster) const { return ClusterOffset(cluster); }
    void Msg(const char* format, ...) __attribute__((format(printf, 2, 3)));

    api::IMessage* m_sink = nullptr;
    bool m_fix = false;
    uint64_t m_options = 0;

    // The boot regions as read, and the sound boot sector in use.
    std::vector<uint8_t> m_boot;  // 24 sectors
    exFATBoot m_bs = {};
    uint64_t m_activeFatStart = 0;

    // FAT blocks read so far, and which of them changed.
    std::unordered_map<uint64_t, std::vector<uint8_t>> m_fatBlocks;
    std::unordered_set<uint64_t> m_fatChanged;

    // The clusters some allocation reaches: zones of 4096 bits.
    std::unordered_map<uint32_t, std::vector<uint64_t>> m_map;
    // Clusters the on-disk bitmap marks used and nothing owns.
    std::vector<std::pair<uint32_t, uint32_t>> m_lost;  // first, count

    // Root system entries.
    bool m_bitmapLoaded = false;
    uint32_t m_bitmapFirst = 0;
    uint64_t m_bitmapLength = 0;
    std::vector<uint32_t> m_bitmapClusters;
    uint32_t m_bitmapOffset = 0;
    bool m_upcaseLoaded = false;
    uint32_t m_upcaseOffset = 0;
    uint64_t m_upcaseLength = 0;
    bool m_upcaseRebuild = false;
    std::vector<uint16_t> m_upcaseTable;
    uint32_t m_bitmapsFound = 0;
    bool m_crossLinksLeft = false;
    std::vector<Deferred> m_deferred;
    // A directory was not descended: its clusters are not all known, so no
    // bitmap repair or recovery may follow.
    bool m_tooDeep = false;

    CHashIndex m_hash;
    std::unique_ptr<Dir> m_rootDir;
    uint64_t m_running = 0;  // clusters of the current directory's sets
};

}  // namespace VOZD
