// The FAT12, FAT16 and FAT32 driver is not part of this build yet: its volume objects
// recognise no volume, so a probe goes on to the next type.
#include "vozd/src/fat/fat.h"

#include "vozd/src/dummy_fs.h"

namespace VOZD {

CFileSystem* CreateFsFat12(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log) {
    return CreateUnavailableFs(mm, sm, time, log);
}

CFileSystem* CreateFsFat16(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log) {
    return CreateUnavailableFs(mm, sm, time, log);
}

CFileSystem* CreateFsFat32(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log) {
    return CreateUnavailableFs(mm, sm, time, log);
}

}  // namespace VOZD
