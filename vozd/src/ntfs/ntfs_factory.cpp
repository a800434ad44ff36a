// The probe's entry for NTFS: until the driver mounts whole volumes the
// facade keeps a volume object that recognises nothing, so a probe goes on
// to the next type. CreateFsNtfs (fsntfs_mount.cpp) makes the real object.
#include "vozd/src/ntfs/ntfs.h"

#include "vozd/src/dummy_fs.h"

namespace VOZD {

CFileSystem* CreateFsNtfsProbe(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                               api::ITime* time, api::IBaseLog* log) {
    return CreateUnavailableFs(mm, sm, time, log);
}

}  // namespace VOZD
