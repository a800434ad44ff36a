#include "ite/sector_diff.h"

namespace ite {

CSectorDiff::CSectorDiff(api::IMemoryManager* mm, api::IInterface* s, api::ILog* l)
    : memoryManager(mm), services(s), log(l) {}
CSectorDiff::~CSectorDiff() = default;

Result ITE_SectorDiffFs(api::IInterface*, api::IDeviceRWBlock*, api::IDeviceRWBlock*,
                        api::IIndexFile*, api::IDeviceRWBlock*, api::IIndexFile*, uint8_t,
                        const void*, api::IDeviceRWBlock*, uint32_t, uint32_t) {
    return api::kErrNotSupported;
}
Result ITE_SectorDiffCold(api::IInterface*, api::IDeviceRWBlock*, api::IIndexFile*,
                          api::IDeviceRWBlock*, api::IIndexFile*, api::IDeviceRWBlock*,
                          api::IIndexFile*, uint8_t, const void*, api::IDeviceRWBlock*, uint32_t) {
    return api::kErrNotSupported;
}
Result ITE_WriteChangedBlocks(api::IInterface*, uint64_t, api::IDeviceRWBlock*,
                              api::IDeviceRWBlock*, api::IIndexFile*, ChangedBlockFn,
                              api::IDeviceRWBlock*, uint8_t, const void*) {
    return api::kErrNotSupported;
}
Result ITE_WriteChangedBlocksEx(api::IInterface*, api::IDeviceRWBlock*, api::IIndexFile*,
                                api::IDeviceRWBlock*, api::IIndexFile*, uint64_t, ChangedBlockFn,
                                api::IDeviceRWBlock*, uint8_t, const void*, uint32_t) {
    return api::kErrNotSupported;
}

}  // namespace ite
