// One partition of a disk copy.

#include "copy_helper.h"

#include "core/api/result_codes.h"

uint32_t CopyPartitionHelper(CComputer*, CDisk*, CPartition*, unsigned long long,
                             unsigned long long, const _COPY_INFO*, size_t, int, float, float) {
    return api::kEngNotImplemented;
}
