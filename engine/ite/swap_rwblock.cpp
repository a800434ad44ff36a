#include "ite/swap_rwblock.h"

#include "ite/ufile_tree.h"

namespace ite {

CSwapRWBlock::CSwapRWBlock(api::IDeviceRWBlock* dev, api::IMemoryManager* mm, api::ILog* l,
                           api::IDeviceRWBlock* swap)
    : api::CRWBlockA(dev), device(dev), log(l), memoryManager(mm), swapDevice(swap),
      sectorSize(dev != nullptr ? dev->GetSectorSize() : 512),
      runMap(mm, api::CRunMapperT<unsigned long long>::kNoLimit) {}
CSwapRWBlock::~CSwapRWBlock() = default;
Result CSwapRWBlock::ReadBytes(const uint64_t&, void*, size_t, uint32_t) {
    return api::kErrNotSupported;
}
Result CSwapRWBlock::WriteBytes(const uint64_t&, const void*, size_t, uint32_t) {
    return api::kErrNotSupported;
}
Result CSwapRWBlock::SwapBlocks(uint64_t&, uint64_t) {
    return api::kErrNotSupported;
}
Result CSwapRWBlock::AddRun(uint64_t, uint64_t, uint64_t) {
    return api::kErrNotSupported;
}

CFreeRWBlock::CFreeRWBlock(api::IDeviceRWBlock* dev, api::IMemoryManager* mm, uint64_t start,
                           uint64_t bytes, CIteBitmap* bmp, api::ILog* l)
    : api::CRWBlockA(dev), device(dev), log(l), memoryManager(mm), areaStart(start),
      sectorSize(dev != nullptr ? dev->GetSectorSize() : 512), clusterBytes(bytes),
      sectorsPerCluster(0), bitmap(bmp),
      runMap(mm, api::CRunMapperT<unsigned long long>::kNoLimit) {}
CFreeRWBlock::~CFreeRWBlock() = default;
Result CFreeRWBlock::ReadBytes(const uint64_t&, void*, size_t, uint32_t) {
    return api::kErrNotSupported;
}
Result CFreeRWBlock::WriteBytes(const uint64_t&, const void*, size_t, uint32_t) {
    return api::kErrNotSupported;
}
Result CFreeRWBlock::ReadWriteMappedBytes(uint64_t, void*, size_t, uint32_t, bool) {
    return api::kErrNotSupported;
}

}  // namespace ite
