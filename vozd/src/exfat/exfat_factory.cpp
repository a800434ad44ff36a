// The exFAT volume object the probe creates for type bit 16.
#include "vozd/src/exfat/exfat.h"
#include "vozd/src/exfat/exfat_fs.h"

namespace VOZD {

CFileSystem* CreateFsExFat(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log) {
    return CFileSystemExFat::New(mm, sm, time, log);
}

}  // namespace VOZD
