// A screen's own background: its layout's top view is a ColoredView that
// takes the theme's background colour and appearance, and its plain labels
// (those whose colour no binding sets) take the theme's label colour, so
// the screen reads alike in any window that shows it.
#pragma once

#include "app/ui/app_preferences.h"
#include "app/ui/colored_view.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_window.h"

namespace app {

inline void colourPlainLabels(plat::NSView* view, const plat::NSColor& color) {
    if (auto* label = dynamic_cast<plat::NSTextField*>(view);
        label != nullptr && !label->isEditable() && !label->isBound(plat::NSTextColorBinding)) {
        label->setTextColor(color);
    }
    for (plat::NSView* child : view->subviews()) {
        colourPlainLabels(child, color);
    }
}

inline void applyScreenBackground(plat::NSViewController& screen, const InterfaceTheme& theme) {
    if (!screen.isViewLoaded()) {
        return;
    }
    plat::NSView* root = screen.view();
    root->setAppearance(theme.sheetAppearance());
    if (auto* background = dynamic_cast<ColoredView*>(root)) {
        background->setBackgroundColor(theme.backgroundColor());
        background->setCustomFontSmoothingBackgroundColor(theme.fontSmoothingBackgroundColor());
    }
    colourPlainLabels(root, theme.labelColor());
}

}  // namespace app
