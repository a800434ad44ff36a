// The check an act makes of its record before its operation is built.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/result_codes.h"
#include "runtime/log_api.h"

// An act whose operation is not built yet still checks its record, so that
// a caller's mistake shows before the operation arrives.
inline uint32_t UnbuiltAct(const void* record, size_t length, size_t min) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < min) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    return api::kEngNotImplemented;
}
