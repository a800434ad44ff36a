// The ReFS volume factories: a real 1.x volume object; the 3.x driver is not
// part of this build yet, its volume recognises nothing.
#include "vozd/src/refs/refs.h"

#include "vozd/src/dummy_fs.h"
#include "vozd/src/refs/refs1_fs.h"

namespace VOZD {

CFileSystem* CreateFsRefs1(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log) {
    return CFileSystemRefs1::Create(mm, sm, time, log);
}

CFileSystem* CreateFsRefs3(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log) {
    return CreateUnavailableFs(mm, sm, time, log);
}

}  // namespace VOZD
