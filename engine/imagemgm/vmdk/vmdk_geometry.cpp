#include "imagemgm/vmdk/vmdk_geometry.h"

#include <cstring>

namespace imagemgm {

uint64_t GetVMDKGeometry(uint64_t size, FormatInfo* info, uint64_t& cylinders, uint32_t& heads,
                         uint32_t& sectorsPerTrack) {
    const uint64_t sectors = size & 0xFFFFFFFFu;
    uint32_t adapter = kVmdkAdapterIde;
    if (info != nullptr) {
        // The adapter type follows the create type in VMDK's format record.
        std::memcpy(&adapter, info->rest, sizeof adapter);
    }
    if (adapter == kVmdkAdapterIde) {
        heads = 16;
        sectorsPerTrack = 63;
        cylinders = sectors > 16515071 ? 16383 : sectors / 1008;
    } else if (sectors < 2099200) {
        heads = 64;
        sectorsPerTrack = 32;
        cylinders = sectors / 2048;
    } else {
        heads = 128;
        sectorsPerTrack = 32;
        cylinders = sectors / 4096;
        if (cylinders >= 1024) {
            heads = 255;
            sectorsPerTrack = 63;
            cylinders = sectors / 16065;
        }
    }
    return cylinders;
}

}  // namespace imagemgm
