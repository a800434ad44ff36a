// Random bytes from the operating system.
#pragma once

#include <cstddef>

namespace crypto {

// False only when the system has no random source to give.
bool FillFromOs(void* buffer, size_t length);

// Overwrites secrets in a way the compiler keeps.
void Wipe(void* buffer, size_t length);

}  // namespace crypto
