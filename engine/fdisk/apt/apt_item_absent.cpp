// Apple-map disks have no items yet: the computer leaves them out of the
// tree.
#include "fdisk/apt/apt_item.h"

namespace fdisk {

api::Result NewAptDiskItem(api::IBaseMemoryManager*, api::IBaseLog*, IFDiskManager*,
                           CDiskItem** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kErrNotSupported;
}

}  // namespace fdisk
