// The XFS directory and attribute name hash.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VOZD {
namespace Xfs {

// The hash of the name's bytes, taken unsigned, in host order.
uint32_t NameHash(const void* name, size_t length);

}  // namespace Xfs
}  // namespace VOZD
