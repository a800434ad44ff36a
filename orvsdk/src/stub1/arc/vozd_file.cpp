#include "stub1/arc/vozd_file.h"

// The file-system library that mounts volumes is not part of this build;
// no volume can be bound, and callers fail cleanly on null.
CNAFile* CreateVozdFile(api::IDeviceRWBlock*) {
    return nullptr;
}

CNAFile* CreateOrvVozdFile(CPartition*, int) {
    return nullptr;
}
