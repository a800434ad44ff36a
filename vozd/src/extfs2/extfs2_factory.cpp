// The ext2/3/4 driver is not part of this build yet: its volume objects
// recognise no volume, so a probe goes on to the next type.
#include "vozd/src/extfs2/extfs2.h"

#include "vozd/src/dummy_fs.h"

namespace VOZD {

CFileSystem* CreateFsExt2(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                          api::ITime* time, api::IBaseLog* log) {
    return CreateUnavailableFs(mm, sm, time, log);
}

}  // namespace VOZD
