// The helper's service mode: the command server registered with the
// installer service, the kernel extension loaded (retried while the user
// has not approved it yet), then the engine, all on the main queue.
#pragma once

#include <cstdint>

#include "helper/command_server.h"
#include "helper/kext_loading.h"

// Starts the service and serves until the process exits. Hooks left empty
// are the real ones: the extension's unloading, the engine's translator.
[[noreturn]] void runServiceMode(lkServerHooks hooks = {});

void onInstallerAttached(int32_t result);
void loadKernelExtensionAtStart(lkServer& server);
KextLoadResult tryLoadKernelExtension(lkServer& server);
void retryKernelExtensionLoad(lkServer& server);

// How long a retry waits while approval is pending.
inline constexpr int kKextRetrySeconds = 2;
// How long the service waits for a first client at start.
inline constexpr int kStartNoClientSeconds = 10;
