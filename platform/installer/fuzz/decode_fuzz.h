// The fuzz entry over the installer service's request decoding, for a
// libFuzzer harness to call with each input.
#pragma once

#include <cstddef>
#include <cstdint>

int InstallerDecodeFuzzOne(const uint8_t* data, size_t size);
