#include "app/shell/disk_list_collection_view.h"

#include "app/shell/recovery_disk_item.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_image_view.h"
#include "appkit/ns_text_field.h"
#include "cf/cf.h"

namespace app {

DiskListCollectionView::DiskListCollectionView(plat::NSRect frame)
    : plat::NSCollectionView(frame) {}

DiskListCollectionView::~DiskListCollectionView() = default;

std::unique_ptr<plat::NSCollectionViewItem> DiskListCollectionView::newItemForRepresentedObject(
    plat::CFTypeRef object) {
    std::unique_ptr<plat::NSCollectionViewItem> made =
        hasItemPrototype() ? plat::NSCollectionView::newItemForRepresentedObject(object) : nullptr;
    if (!made) {
        auto item = std::make_unique<RecoveryDiskItem>();
        item->loadView();
        item->setRepresentedObject(object);
        made = std::move(item);
    }
    plat::CFDictionaryRef description =
        object != nullptr && plat::CFGetTypeID(object) == plat::CFDictionaryGetTypeID()
            ? static_cast<plat::CFDictionaryRef>(object)
            : nullptr;
    const std::string name = RecoveryDiskItem::displayName(description);
    if (plat::NSImageView* image = made->imageView()) {
        if (std::shared_ptr<plat::NSImage> icon = RecoveryDiskItem::icon(description)) {
            image->setImage(std::move(icon));
        }
    }
    if (plat::NSTextField* text = made->textField()) {
        text->setStringValue(name);
    }
    made->setTitle(name);
    return made;
}

void DiskListCollectionView::registerForLayouts() {
    plat::NSNib::registerViewClass("DiskListCollectionView",
                                   [] { return new DiskListCollectionView; });
}

}  // namespace app
