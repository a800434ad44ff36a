#include "cache_manager.h"

#include "core/api/log.h"

namespace cachemgm {
namespace {

constexpr char kSource[] = "cachemgm/cachemgr";

}  // namespace

Result CreateCacheManager(api::IInterface* registry, uint32_t blockSize, uint64_t, uint64_t,
                          ICacheManager** out) {
    if (registry == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    if (registry->QueryInterface(api::kSvcMemoryManager) == nullptr) {
        return api::kErrNotInitialised;
    }
    auto* log = registry->Query<api::ILog>(api::kSvcLog);
    // The workers live on the thread service; this system offers none.
    if (registry->QueryInterface(api::kSvcThreadFactory) == nullptr) {
        if (log != nullptr) {
            log->Error(static_cast<int32_t>(api::kErrInvalid), kSource, __LINE__,
                       "No thread service: the block cache cannot run");
        }
        return api::kErrInvalid;
    }
    if (((blockSize - 1) & (blockSize | 0xFE000000u)) != 0) {
        if (log != nullptr) {
            log->Error(static_cast<int32_t>(api::kErrInvalid), kSource, __LINE__,
                       "Size of cache block must be power of 2 and no more than 32 mb");
        }
        return api::kErrInvalid;
    }
    // The cache itself is not part of this build.
    return api::kErrNotSupported;
}

}  // namespace cachemgm
