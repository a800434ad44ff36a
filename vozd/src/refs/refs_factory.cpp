// The ReFS volume factories: real 1.x and 3.x volume objects. The 3.x
// volume's Init recognises nothing until its files and directories are
// built, so the framework mounts no 3.x volume yet.
#include "vozd/src/refs/refs.h"

#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

CFileSystem* CreateFsRefs1(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log) {
    return CFileSystemRefs1::Create(mm, sm, time, log);
}

CFileSystem* CreateFsRefs3(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log) {
    // Without the engine's roll-back functions an abort would keep its changes.
    // Once per process: every probe passes here, perhaps from several threads.
    static const bool installed = (Refs3InstallUndoHandlers(), true);
    (void)installed;
    return CFileSystemRefs::Create(mm, sm, time, log);
}

}  // namespace VOZD
