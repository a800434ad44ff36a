// Operating-system error numbers as base result codes.
#pragma once

#include <cstdint>

namespace core {

// 0xFFFFFFFF for a number the table does not know.
uint32_t MapUnixErrorToBaseError(uint32_t error);

}  // namespace core
