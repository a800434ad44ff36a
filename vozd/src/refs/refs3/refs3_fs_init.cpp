// The file system's start: the mount the framework asks for (Init, ReInit),
// the root and metadata directories, the system files and the mount trace.
#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_fs.h"

namespace VOZD {

Result CFileSystemRefs::Init(api::IDeviceRWBlock**, uint32_t, uint64_t, uint64_t* status) {
    // The framework mounts no 3.x volume until its files and directories
    // are built: it is told the device holds none, and nothing is read.
    if (status != nullptr) {
        *status = 0;
    }
    return api::kErrNotRecognised;
}

Result CFileSystemRefs::ReInit(uint64_t, uint64_t* report) {
    if (report != nullptr) {
        *report = 0;
    }
    return api::kErrNotRecognised;
}

void CFileSystemRefs::ReleaseMountObjects() {
    m_mounted = false;
}

}  // namespace VOZD
