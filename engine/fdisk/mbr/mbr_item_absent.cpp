// MBR disks have no items yet: the computer leaves them out of the tree.
#include "fdisk/mbr/mbr_item.h"

namespace fdisk {

api::Result NewMbrDiskItem(api::IBaseMemoryManager*, api::IBaseLog*, IFDiskManager*,
                           CDiskItem** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kErrNotSupported;
}

}  // namespace fdisk
