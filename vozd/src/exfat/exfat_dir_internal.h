// Helpers shared by the directory object and its operations.
#pragma once

#include <cstdint>

#include "vozd/src/exfat/exfat_fs.h"

// A trace line at `mask` with the indent the mask stands for.
#define EXDIR_TRACE(fs, mask, ...)                                               \
    do {                                                                         \
        ::api::IBaseLog* exdirLog_ = (fs)->GetLog();                             \
        if (exdirLog_ != nullptr && exdirLog_->CanTrace(mask))                   \
            exdirLog_->Trace(mask, ::VOZD::ExFatTraceIndent(mask), __VA_ARGS__); \
    } while (0)

namespace VOZD {

constexpr int32_t ExFatTraceIndent(uint32_t mask) {
    return mask >= 32 ? 8 : mask >= 16 ? 6 : mask >= 8 ? 4 : mask >= 4 ? 2 : 0;
}

inline CDirExFat* ExFatParent(const CDirExFat* dir) {
    return static_cast<CDirExFat*>(dir->GetParent());
}

// Registry nodes: unlinking a name from one tree (only when it is the node
// linked under its key) and the initial state of a name.
void ExFatPosRemove(CFileSystemExFat* fs, exFatNamePos* name);
void ExFatIdRemove(CFileSystemExFat* fs, exFatNamePos* name);
void ExFatInitName(exFatNamePos* name, CFSObject* object, uint64_t pos, uint32_t id, bool isDir);

// The entry at `offset` with its block marked changed and the directory on
// the dirty-object list.
Result ExFatGetEntryChanged(CDirExFat* dir, uint32_t offset, exFatDirEntry** entry);
// Drops a cache whose blocks hold no change.
void ExFatTrimCache(CDirExFat* dir);
bool ExFatCacheHasChanges(const exFatBuf* root);
// Writes the growth of a directory to its stream entry or the root's chain.
Result ExFatRecordGrowth(CDirExFat* dir, uint32_t oldClusters, uint32_t added, uint32_t newSize,
                         bool ordered);
// The name-hash tree of a directory.
Result ExFatHashInsert(CDirExFat* dir, uint64_t hash, uint32_t offset);
Result ExFatHashRemove(CDirExFat* dir, uint64_t hash, uint32_t offset);
// A whole set at `offset` (file, stream, name entries inside the
// directory): kErrInconsistent when damaged.
Result ExFatCheckSet(CDirExFat* dir, uint32_t offset, exFatDirEntry** file, exFatDirEntry** stream);
// A UTF-16 name looked up in the hash tree; the set at `skip` is passed over.
Result ExFatFindName(CDirExFat* dir, const uint16_t* name, uint32_t length, exFatDirEntry** file,
                     uint32_t* left, uint32_t* offset, uint64_t* pos, int mode, uint32_t skip);
// (first cluster of the directory's data << 32) | offset; all ones when the
// directory has no cluster.
uint64_t ExFatPosition(const CDirExFat* dir, uint32_t offset);
// The first 24 bytes of a cluster.
bool ExFatReadHead(CFileSystemExFat* fs, uint32_t cluster, uint8_t* head);

}  // namespace VOZD
