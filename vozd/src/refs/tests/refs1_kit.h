// What the ReFS engine tests share: the engine's services with a captured
// log and a leak-checking memory manager, devices over memory, files and a
// power cut, and the place of the test-only page walker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mem_device.h"

#ifndef REFS1_WALK_PY
#define REFS1_WALK_PY ""
#endif

namespace refs1_test {

using testing_services::EngineServices;

// Lower-case hexadecimal of the bytes.
inline std::string Hex(const void* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}
inline std::string Hex(const std::vector<uint8_t>& bytes) {
    return Hex(bytes.data(), bytes.size());
}

// The walker's path, empty when the build gave none.
inline std::string WalkerPath() {
    return REFS1_WALK_PY;
}

}  // namespace refs1_test
