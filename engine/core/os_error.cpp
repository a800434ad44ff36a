#include "os_error.h"

#include <cerrno>

#include "core/api/result.h"

namespace core {

uint32_t MapUnixErrorToBaseError(uint32_t error) {
    // By symbol: the numbers differ between systems (ENOTEMPTY is 66 on
    // macOS and 39 on Linux).
    switch (error) {
        case EPERM:
        case EACCES:
        case EBUSY:
            return api::kErrAccessDenied;
        case ENOENT:
            return api::kErrNotFound;
        case EBADF:
            return api::kErrInvalid;
        case EEXIST:
            return api::kErrExists;
        case EINVAL:
            return api::kErrBadValue;
        case EROFS:
            return api::kErrRead;
        case ENOTEMPTY:
            return api::kErrDirNotEmpty;
        default:
            return 0xFFFFFFFF;
    }
}

}  // namespace core
