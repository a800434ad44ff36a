// The tarvex kernel extension: installed from the calling application's
// bundle into the maker's folder, loaded through KextManager when the
// helper starts serving, unloaded when it stops. Only a copy validly signed
// by the maker is installed or loaded.
#pragma once

#include <cstdint>
#include <string>

enum class KextLoadResult : uint32_t { success = 0, failure = 1, policy = 2 };

// `callerBundlePath` is a macOS path. policy: the user has to approve the
// extension first (the caller retries).
KextLoadResult installAndLoadKernelExtension(const std::string& callerBundlePath);
void unloadKernelExtension();
