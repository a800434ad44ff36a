// The data step of a partition copy.

#include "copy_core.h"

#include "core/api/result_codes.h"

uint32_t CopyPartitionCore(CComputer*, CPartition*, CPartition*, _COPY_INFO*,
                           CPartition::hotProcessingModes&, unsigned long long&, int, int, int,
                           float, float) {
    return api::kEngNotImplemented;
}
