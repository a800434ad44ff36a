// The shapes of the application's requests to the helper (100 to 109) and
// the bounds of their texts.
#pragma once

#include <cstdint>
#include <vector>

#include "mcom/machrs.h"

inline constexpr uint32_t kBsdNameMax = 63;
inline constexpr uint32_t kDescriptionMax = 1024;
inline constexpr uint32_t kPathMax = 1023;
// [A-Za-z]{2,3}([_-][A-Za-z0-9]{2,8})? is at most 12 bytes.
inline constexpr uint32_t kLanguageMax = 12;

const std::vector<MachRS::MessageShape>& requestShapes();
