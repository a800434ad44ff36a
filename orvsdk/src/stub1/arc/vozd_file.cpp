#include "stub1/arc/vozd_file.h"

#include "core/api/result.h"
#include "stub1/part.h"

// The volume file over the library's exported calls comes with the
// library's volume manager; until then no volume can be bound, and callers
// fail cleanly on null.
CNAFile* CreateVozdFile(api::IDeviceRWBlock*) {
    return nullptr;
}

CNAFile* CreateOrvVozdFile(CPartition* partition, int) {
    if (partition == nullptr) {
        return nullptr;
    }
    api::IDeviceRWBlock* device = partition->GetVolumeRWBlock(0, 1);
    CNAFile* file = device != nullptr ? CreateVozdFile(device) : nullptr;
    if (file == nullptr) {
        if (device != nullptr) {
            partition->ReleaseVolumeRWBlock();
        }
        // The partition tells why: no volume device for it, or no file over
        // that device.
        if (partition->GetLastError() == 0) {
            partition->SetLastError(api::kEngNotSupported);
        }
    }
    return file;
}
