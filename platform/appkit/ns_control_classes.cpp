/*
 * Gives the nib loader a factory for each view class, keyed by the name a layout uses, so that a
 * view can be made from a string. No view is constructed at registration; each lambda makes a new
 * one when it is called.
 */
#include "appkit/ns_control_classes.h"

#include "appkit/nib_loader.h"
#include "appkit/ns_button.h"
#include "appkit/ns_collection_view.h"
#include "appkit/ns_image_view.h"
#include "appkit/ns_popup_button.h"
#include "appkit/ns_progress_indicator.h"
#include "appkit/ns_slider.h"
#include "appkit/ns_stepper.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_text_view.h"
#include "appkit/ns_visual_effect_view.h"

namespace plat {

// A new control needs its include and its line here, with the string spelt as the layouts spell
// it.
void registerControlViewClasses() {
    NSNib::registerViewClass("NSButton", [] { return new NSButton; });
    NSNib::registerViewClass("NSTextField", [] { return new NSTextField; });
    NSNib::registerViewClass("NSSlider", [] { return new NSSlider; });
    NSNib::registerViewClass("NSStepper", [] { return new NSStepper; });
    NSNib::registerViewClass("NSPopUpButton", [] { return new NSPopUpButton; });
    NSNib::registerViewClass("NSProgressIndicator", [] { return new NSProgressIndicator; });
    NSNib::registerViewClass("NSTextView", [] { return new NSTextView; });
    NSNib::registerViewClass("NSCollectionView", [] { return new NSCollectionView; });
    // Scroll and clip views are registered beside the controls, so layouts can name them as well.
    NSNib::registerViewClass("NSScrollView", [] { return new NSScrollView; });
    NSNib::registerViewClass("NSClipView", [] { return new NSClipView; });
    NSNib::registerViewClass("NSVisualEffectView", [] { return new NSVisualEffectView; });
    NSNib::registerViewClass("NSImageView", [] { return new NSImageView; });
}

}  // namespace plat
