// The ext2/3/4 driver's entry points.
#pragma once

#include "vozd/src/fs_object.h"

namespace VOZD {

// A new unmounted volume object, null when memory runs out.
CFileSystem* CreateFsExt2(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                          api::ITime* time, api::IBaseLog* log);

}  // namespace VOZD
