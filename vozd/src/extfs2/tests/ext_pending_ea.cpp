// Extended attributes answer "not supported" in this test binary until the
// attribute code is part of the driver library.
#include "vozd/src/extfs2/extinode.h"

namespace VOZD::ExtFS2 {

Result CExtFsInode::ListEa(void*, uint32_t, uint32_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    return api::kErrNotSupported;
}

Result CExtFsInode::GetEa(const char*, uint32_t, void*, uint32_t, uint32_t*) {
    return api::kErrNotSupported;
}

Result CExtFsInode::SetEa(const char*, uint32_t, const void*, uint32_t, uint32_t) {
    return api::kErrNotSupported;
}

}  // namespace VOZD::ExtFS2
