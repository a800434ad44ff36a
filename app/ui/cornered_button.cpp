/*
 * Paints a button as a filled shape with two curved corners and a centred title. The selection
 * flag picks a pair of colours from the current scheme, the alignment flag picks the side that
 * curves, and drawRect reads all of them afresh on each pass. The two setters defined here
 * therefore only store state and request a redraw.
 */
#include "app/ui/cornered_button.h"

#include "appkit/ns_string_drawing.h"

namespace app {

using plat::NSMakePoint;

CorneredButton::CorneredButton(plat::NSRect frame) : plat::NSButton(frame) {
    setBordered(false);
    defineCorneredKeys();
}

CorneredButton::~CorneredButton() = default;

// The keys go through the virtual getters and setters, so an override in a subclass also serves
// access by name.
void CorneredButton::defineCorneredKeys() {
    defineKey(
        "cornerRadius", [this] { return QVariant(cornerRadius()); },
        [this](const QVariant& v) { setCornerRadius(v.toDouble()); });
    defineKey(
        "alignedRight", [this] { return QVariant(alignedRight()); },
        [this](const QVariant& v) { setAlignedRight(v.toBool()); });
    defineKey(
        "isSelected", [this] { return QVariant(isSelected()); },
        [this](const QVariant& v) { setIsSelected(v.toBool()); });
}

void CorneredButton::setIsSelected(bool selected) {
    m_isSelected = selected;
    setNeedsDisplay(true);
}

void CorneredButton::setIsLight(bool light) {
    m_isLight = light;
    // Only the pointer changes, so the scheme objects must outlive the button.
    m_colorScheme = light ? &ColorScheme::light() : &ColorScheme::dark();
    setNeedsDisplay(true);
}

void CorneredButton::drawRect(plat::NSRect) {
    const plat::NSRect b = bounds();
    const double x = b.origin.x, y = b.origin.y, w = b.size.width, h = b.size.height;
    const double r = cornerRadius();
    const ColorScheme& scheme = colorScheme();
    std::optional<plat::NSColor> background =
        isSelected() ? scheme.selectedBackground : scheme.unselectedBackground;
    std::optional<plat::NSColor> foreground =
        isSelected() ? scheme.selectedForeground : scheme.unselectedForeground;

    plat::NSBezierPath path;
    // With bounds 100 by 30 at the origin and radius 10, this path runs from (0, 0) to (90, 0),
    // then curves to (100, 10). Both control points sit on the corner (100, 0), which pulls the
    // curve closer to it than a circular arc would go.
    if (alignedRight()) {
        path.moveToPoint(NSMakePoint(x, y));
        path.lineToPoint(NSMakePoint(x + w - r, y));
        path.curveToPoint(NSMakePoint(x + w, y + r), NSMakePoint(x + w, y), NSMakePoint(x + w, y));
        path.lineToPoint(NSMakePoint(x + w, y + h - r));
        path.curveToPoint(NSMakePoint(x + w - r, y + h), NSMakePoint(x + w, y + h),
                          NSMakePoint(x + w, y + h));
        path.lineToPoint(NSMakePoint(x, y + h));
        path.lineToPoint(NSMakePoint(x, y));
    } else {
        path.moveToPoint(NSMakePoint(x + w, y));
        path.lineToPoint(NSMakePoint(x + r, y));
        path.curveToPoint(NSMakePoint(x, y + r), NSMakePoint(x, y), NSMakePoint(x, y));
        path.lineToPoint(NSMakePoint(x, y + h - r));
        path.curveToPoint(NSMakePoint(x + r, y + h), NSMakePoint(x, y + h), NSMakePoint(x, y + h));
        path.lineToPoint(NSMakePoint(x + w, y + h));
        path.lineToPoint(NSMakePoint(x + w, y));
    }
    // A scheme may have no background for this state; the shape then stays unpainted.
    if (background) {
        background->setFill();
        path.fill();
    }

    plat::NSParagraphStyle style = plat::NSParagraphStyle::defaultParagraphStyle();
    style.lineBreakMode = plat::NSLineBreakMode::byWordWrapping;
    style.alignment = plat::NSTextAlignment::center;
    plat::NSAttributes attributes{{plat::NSParagraphStyleAttributeName, QVariant::fromValue(style)},
                                  {plat::NSFontAttributeName, font()}};
    if (foreground)
        attributes.insert(plat::NSForegroundColorAttributeName, QVariant::fromValue(*foreground));
    plat::NSAttributedString text(QString::fromStdString(title()), attributes);
    // Measured first because centring needs the text's size: 40 wide in a button 100 wide starts
    // at 30.
    plat::NSSize size = plat::NSAttributedStringSize(text);
    plat::NSAttributedStringDrawInRect(
        text,
        plat::NSMakeRect((w - size.width) * 0.5, (h - size.height) * 0.5, size.width, size.height));
}

void CorneredButton::mouseDown(const plat::NSEvent& event) {
    if (userInteractionEnabled())
        plat::NSButton::mouseDown(event);
}

}  // namespace app
