// Files named by the engine's file locator, as the recovery-environment
// code and the engine start ask for them.
#pragma once

#include <cstdint>

struct _STUB_FILE_INFO;
class CModelRoot;

// True when the file the record names exists and is a regular file. A path
// on a partition of the model is looked for through the file-system
// library's volume, which this engine cannot open for that yet: such a file
// counts as absent.
bool VSR_IsFileExists(CModelRoot* manager, const _STUB_FILE_INFO* file, bool);

// Act 784: prepares the blue-screen settings of an offline Windows; there
// are none to prepare on this platform. 0.
uint32_t Reg_PrepareBluescrn();

namespace api {
class IDeviceRWBlock;
}
struct _NetCredentials;

// True when the folder holds no entry but . and .. (onlyFolders: no
// sub-folder), and for an empty path, a missing path or a file. With a
// block the path lies on its volume; else on the host, where the
// credentials reach a share.
bool VSR_IsDirEmpty(api::IDeviceRWBlock* block, const char* path,
                    const _NetCredentials* credentials, bool onlyFolders);
