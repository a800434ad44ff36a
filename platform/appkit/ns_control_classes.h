// The controls' class names for layouts: NSButton, NSTextField, NSSlider,
// NSStepper, NSPopUpButton, NSProgressIndicator, NSTextView,
// NSCollectionView, NSVisualEffectView and NSImageView. A program that loads layouts
// calls this once before the first load.
#pragma once

namespace plat {

void registerControlViewClasses();

}  // namespace plat
