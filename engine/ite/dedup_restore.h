// Deduplicated data put back: a volume's deduplicated files restored into
// their clusters, selected files rebuilt in a mounted file system, and one
// file of a tree read as a read-only block device.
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

class UFileTree;

// The allocated runs of one compression unit of 16 clusters.
struct SClusterChain {
    uint32_t cluster;
    uint32_t count;
};
inline constexpr uint32_t kChainEntries = 16;

// Restore flags.
inline constexpr uint32_t kRestoreFit = 0x8;

// Copies the deduplicated volume `source` to `target` and writes the data
// of its deduplicated files (only those differing from `compareIndex` when
// given) from the service registered under 0xFB0C into their clusters.
Result ITE_FBDedupRestoreVolume(api::IInterface* services, api::IDeviceRWBlock* source,
                                api::IIndexFile* compareIndex, api::IIndexFile* sourceIndex,
                                api::IDeviceRWBlock* target, uint32_t flags, uint8_t nameKind,
                                const void* excludeList);

// Builds selected files of `sourceIndex` in the mounted `fileSystem`;
// deduplicated data comes from the service, the rest from `source`.
using RestoreFilesCallback = Result (*)(uint64_t context, uint64_t value);
Result ITE_FBDedupRestoreFiles(api::IInterface* services, api::IDeviceRWBlock* source,
                               api::IIndexFile* sourceIndex, VOZD::CFileSystem* fileSystem,
                               uint32_t flags, uint8_t nameKind, const void* list1,
                               const void* list2, const void* list3, const void* excludeList,
                               uint64_t context, RestoreFilesCallback callback);

// A read-only device over the data of one file of the index; `volume`
// serves data kept in clusters. The caller releases it with Destroy.
Result ITE_GetFileRWBlock(api::IInterface* services, api::IIndexFile* index,
                          api::IDeviceRWBlock* volume, uint8_t nameKind, const void* path,
                          api::IDeviceRWBlock** out);

// One file of a tree as a device: reads by blocks of `GetBlockSize` bytes,
// byte-level transfers and writes are refused.
class ITEFileRWBlock final : public api::IDeviceRWBlock {
public:
    // Holds a reference on `mm` (the object and its buffers come from it).
    ITEFileRWBlock(api::IMemoryManager* mm, api::ILog* log);
    ITEFileRWBlock(const ITEFileRWBlock&) = delete;
    ITEFileRWBlock& operator=(const ITEFileRWBlock&) = delete;

    bool IsReadOnly() const override { return true; }
    uint32_t GetSectorSize() const override { return sectorSize; }
    uint64_t GetNumberOfBytes() const override { return size; }
    Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kErrNotSupported; }
    Result ReadBytes(const uint64_t&, void*, size_t, uint32_t) override {
        return api::kErrNotSupported;
    }
    Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        return api::kErrNotSupported;
    }
    Result Flush(uint32_t) override { return api::kOk; }
    Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    Result Close() override { return Flush(0); }
    void Destroy() override;

    Result ReadBlocks(const uint64_t& block, void* buffer, uint64_t count);
    Result WriteBlocks(const uint64_t&, const void*, uint64_t) { return api::kErrReadOnly; }
    Result WriteBlocks(const uint64_t&, const void*, uint64_t, uint32_t) {
        return api::kErrReadOnly;
    }
    uint32_t GetBlockSize() const { return blockSize; }
    // 0 is refused.
    Result SetBlockSize(uint32_t bytes);

    Result Init(UFileTree* tree, SFileName* name);

    api::IMemoryManager* mm;
    api::ILog* log;
    UFileTree* tree = nullptr;
    SFileName* name = nullptr;
    uint32_t blockSize = 1;
    uint32_t sectorSize = 512;
    uint64_t size = 0;
    uint64_t validSize = 0;
    SRecordHeader* residentData = nullptr;
    SRecordHeader* dataRun = nullptr;
    FAttrBlockId* blockIds = nullptr;

private:
    ~ITEFileRWBlock();
    // The data part [offset, offset + bytes) below the valid size.
    Result ReadData(uint64_t offset, uint8_t* out, uint64_t bytes);
    Result ReadDedup(uint64_t offset, uint8_t* out, uint64_t bytes);
    Result ReadThroughVolume(uint64_t offset, uint8_t* out, uint64_t bytes);
    Result ReadClustersOf(uint64_t offset, uint8_t* out, uint64_t bytes);
};

}  // namespace ite
