// The Apple-map disk item's maker, for the computer item.
#pragma once

#include "fdisk/disk_item.h"

namespace fdisk {

// A new Apple-map disk item, in no list yet; kErrNotSupported while the
// library has none.
api::Result NewAptDiskItem(api::IBaseMemoryManager* mm, api::IBaseLog* log, IFDiskManager* manager,
                           CDiskItem** out);

}  // namespace fdisk
