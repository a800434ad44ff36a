// The geometry VMDK images declare for a disk size; the format table's VMDK
// row uses it before the VMDK disk class itself is there.
#pragma once

#include <cstdint>

#include "imagemgm/image_disk.h"

namespace imagemgm {

// VMDK adapter type codes, as the descriptor's "ddb.adapterType" names them.
inline constexpr uint32_t kVmdkAdapterIde = 1;

// Only the low 32 bits of the size count. No format information means an
// IDE adapter. Returns the cylinders.
uint64_t GetVMDKGeometry(uint64_t size, FormatInfo* info, uint64_t& cylinders, uint32_t& heads,
                         uint32_t& sectorsPerTrack);

}  // namespace imagemgm
