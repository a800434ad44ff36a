// One tile of the bootable-media target strip: the disk's icon and its name
// with its size. The text is white on the selected tile; otherwise it
// follows the theme (black on light, white on dark).
#pragma once

#include <memory>
#include <string>

#include "appkit/ns_collection_view.h"
#include "appkit/ns_color.h"
#include "appkit/ns_image_view.h"
#include "cf/cf.h"

namespace app {

class RecoveryDiskItem : public plat::NSCollectionViewItem {
public:
    RecoveryDiskItem();
    ~RecoveryDiskItem() override;

    // "Name (size)" from "DAMediaName" and "DAMediaSize" (binary units);
    // the name alone without a size, empty without a name.
    static std::string displayName(plat::CFDictionaryRef description);
    // The image "DAMediaIcon" names: its "IOBundleResourceFile" in the
    // bundle "CFBundleIdentifier" names (the main bundle when it is that one,
    // else the kernel extension's bundle of that identifier). Null when any
    // piece is missing.
    static std::shared_ptr<plat::NSImage> icon(plat::CFDictionaryRef description);

    // Loads the layout "RecoveryDiskItem" and starts following the theme.
    void loadView() override;
    void setSelected(bool selected) override;
    void observeValueForKeyPath(const std::string& keyPath, plat::NSObject* object,
                                const plat::NSKeyValueChange& change, void* context) override;

    // Observable key "textColor", which the tile's text follows.
    plat::NSColor textColor() const { return m_textColor; }

private:
    void updateColors();

    bool m_observingTheme = false;
    plat::NSColor m_textColor = plat::NSColor::blackColor();
};

}  // namespace app
