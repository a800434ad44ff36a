// Files inside volumes that the engine's own file-system drivers mount.
#pragma once

#include "archive/na_file.h"

namespace api {
class IDeviceRWBlock;
}

class CPartition;

// A buffered, unopened file object over the volume on a block device, or
// null when the volume cannot be bound.
CNAFile* CreateVozdFile(api::IDeviceRWBlock* device);

// A buffered, unopened file object on a partition's volume, or null.
CNAFile* CreateOrvVozdFile(CPartition* partition, int readOnly);
