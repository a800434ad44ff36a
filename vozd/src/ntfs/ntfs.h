// The NTFS driver's entry points.
#pragma once

#include "vozd/src/fs_object.h"

namespace VOZD {

// A new unmounted volume object, null when memory runs out.
CFileSystem* CreateFsNtfs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                          api::ITime* time, api::IBaseLog* log);

}  // namespace VOZD
