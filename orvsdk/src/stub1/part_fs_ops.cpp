// Label and serial-number changes of a partition's file system.
#include <cstdint>

#include "core/api/result_codes.h"
#include "part.h"

// Writing labels and serial numbers needs the per-type writers, which the
// file-system library does not have yet: the request is refused rather than
// answered as done.
uint32_t CPartition::ChangeLabel(uint8_t*) {
    return api::kEngNotImplemented;
}

uint32_t CPartition::ChangeSerialNumber(uint8_t*) {
    return api::kEngNotImplemented;
}
