// The strip of target disks: a collection view whose items are
// RecoveryDiskItem tiles made for disk descriptions. Screen readers see a
// list whose items are named by the disks' display names.
#pragma once

#include <memory>

#include "appkit/ns_collection_view.h"

namespace app {

class DiskListCollectionView : public plat::NSCollectionView {
public:
    explicit DiskListCollectionView(plat::NSRect frame = {});
    ~DiskListCollectionView() override;

    // A tile for a disk description (a CFDictionary): its icon when there
    // is one, and its display name as its text and accessible name.
    std::unique_ptr<plat::NSCollectionViewItem> newItemForRepresentedObject(
        plat::CFTypeRef object) override;

    // Makes the class known to layouts (once is enough; again is harmless).
    static void registerForLayouts();
};

}  // namespace app
