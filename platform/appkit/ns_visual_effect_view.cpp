/*
 * Fills the view with one flat, nearly opaque colour: drawRect asks materialColor at each paint,
 * which picks dark or light from the effective appearance. The stored material has no part in the
 * choice; setting it only schedules a repaint.
 */
#include "appkit/ns_visual_effect_view.h"

namespace plat {

NSVisualEffectView::NSVisualEffectView(NSRect frame) : NSView(frame) {}
NSVisualEffectView::~NSVisualEffectView() = default;

void NSVisualEffectView::setMaterial(NSVisualEffectMaterial material) {
    m_material = material;
    setNeedsDisplay(true);
}

NSColor NSVisualEffectView::materialColor() const {
    // Close to what the materials look like over a plain desktop.
    if (effectiveAppearance().isDark())
        return NSColor::colorWithRed(30 / 255.0, 32 / 255.0, 36 / 255.0, 0.92);
    return NSColor::colorWithRed(236 / 255.0, 236 / 255.0, 236 / 255.0, 0.92);
}

void NSVisualEffectView::drawRect(NSRect dirtyRect) {
    materialColor().setFill();
    NSRectFill(dirtyRect);
}

}  // namespace plat
