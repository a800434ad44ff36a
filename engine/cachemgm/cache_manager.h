// The block cache that cached devices share. It runs its prefetch and flush
// workers on the registry's thread service (0xFB06); without one no cache
// can be made and callers go on with their devices uncached.
#pragma once

#include <cstdint>

#include "core/api/file_io.h"
#include "core/api/interface.h"
#include "core/api/rwblock.h"

namespace cachemgm {

using api::Result;

class ICacheManager {
public:
    virtual Result SetMaxSizeInBlocks(uint64_t dataBlocks, uint64_t metaDataBlocks) = 0;
    virtual uint64_t GetMaxDataSizeInBlocks() = 0;
    virtual uint64_t GetMaxMetaDataSizeInBlocks() = 0;
    virtual uint32_t GetBlockSize() = 0;
    virtual void Destroy() = 0;
    // A cached device over `device`, which stays the caller's; a device that
    // is already cached is refused.
    virtual Result CreateCachedRWBlock(api::IDeviceRWBlock* device, api::IDeviceRWBlock** out) = 0;
    virtual Result CreateCachedFileIo(api::IFileIo* service, api::IFileIo** out) = 0;

protected:
    ~ICacheManager() = default;
};

// `blockSize` must be a power of two of at most 32 MiB. Answers
// kErrNotInitialised without a memory manager and kErrInvalid without a
// thread service in the registry.
Result CreateCacheManager(api::IInterface* registry, uint32_t blockSize, uint64_t dataBlocks,
                          uint64_t metaDataBlocks, ICacheManager** out);

}  // namespace cachemgm
