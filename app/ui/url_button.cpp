/*
 * Draws a button's title as a link and restyles it as the pointer comes and goes. mouseEntered and
 * mouseExited set the cursor and a flag, then queue a redraw; drawing reads the flag through
 * styledTitle to decide on the underline. Measuring and drawing both use styledTitle, so the
 * rectangle fits the text that is drawn.
 */
#include "app/ui/url_button.h"

#include <QPointer>
#include <QWidget>
#include <cmath>

#include "app/ui/app_preferences.h"
#include "appkit/ns_string_drawing.h"
#include "dispatch/dispatch.h"

namespace app {

using plat::NSAttributedString;

// The theme's colour is read once, here; a later theme shows only if setTextColor is called.
// Calling awakeFromNib gives a cell made in code the same setup as a loaded one, and repeating it
// does no harm.
URLButton::URLButton(const std::string& title)
    : plat::NSButtonCell(title), m_textColor(AppPreferences::shared().currentTheme().linkColor()) {
    awakeFromNib();
}

URLButton::~URLButton() = default;

void URLButton::setTextColor(const plat::NSColor& color) {
    m_textColor = color;
    if (plat::NSView* view = controlView())
        view->setNeedsDisplay(true);
}

void URLButton::awakeFromNib() {
    // In AppKit this setting is what makes a button cell receive mouseEntered and mouseExited, on
    // which the underline depends.
    setShowsBorderOnlyWhileMouseInside(true);
}

namespace {

NSAttributedString styledTitle(const URLButton& cell) {
    plat::NSAttributes attributes{
        {plat::NSFontAttributeName, cell.font()},
        {plat::NSForegroundColorAttributeName, QVariant::fromValue(cell.textColor())}};
    if (cell.isMouseInside())
        attributes.insert(plat::NSUnderlineStyleAttributeName, plat::NSUnderlineStyleSingle);
    return NSAttributedString(QString::fromStdString(cell.title()), attributes);
}

}  // namespace

plat::NSRect URLButton::titleRectForFrame(plat::NSRect frame) const {
    plat::NSSize size = plat::NSAttributedStringSize(styledTitle(*this));
    // With a frame at y 10, 30 high, and a text 17 high, (30 - 17) * 0.5 + 10 is 16.5, rounded
    // down to 16.
    double y = std::floor((frame.size.height - size.height) * 0.5 + frame.origin.y);
    return plat::NSMakeRect(0, y, size.width, size.height);
}

void URLButton::drawWithFrame(plat::NSRect frame, plat::NSView*) {
    auto* context = plat::NSGraphicsContext::currentContext();
    if (!context)
        return;
    NSAttributedString text = styledTitle(*this);
    plat::NSRect rect = titleRectForFrame(frame);
    context->saveGraphicsState();
    plat::NSAttributedStringDrawInRect(text, rect);
    context->restoreGraphicsState();
}

void URLButton::drawInteriorWithFrame(plat::NSRect frame, plat::NSView* view) {
    drawWithFrame(frame, view);
}

void URLButton::drawBezelWithFrame(plat::NSRect frame, plat::NSView*) {
    auto* context = plat::NSGraphicsContext::currentContext();
    if (!context)
        return;
    context->saveGraphicsState();
    plat::NSColor::clearColor().setFill();
    plat::NSRectFill(frame);
    context->restoreGraphicsState();
}

void URLButton::drawFocusRingMaskWithFrame(plat::NSRect, plat::NSView*) {}

void URLButton::redisplayLater() {
    plat::NSView* view = controlView();
    if (!view)
        return;
    // The block may run after the view and this cell are gone. It therefore captures neither, only
    // a QPointer that turns null with the widget, and looks the view up afresh.
    QPointer<QWidget> widget = view->widget();
    plat::dispatch_async(plat::dispatch_get_main_queue(), [widget] {
        if (widget) {
            if (plat::NSView* v = plat::NSView::viewForWidget(widget))
                v->display();
        }
    });
}

void URLButton::mouseEntered(const plat::NSEvent&) {
    if (plat::NSView* view = controlView())
        view->widget()->setCursor(Qt::PointingHandCursor);
    m_isMouseInside = true;
    redisplayLater();
}

void URLButton::mouseExited(const plat::NSEvent&) {
    if (plat::NSView* view = controlView())
        view->widget()->setCursor(Qt::ArrowCursor);
    m_isMouseInside = false;
    redisplayLater();
}

}  // namespace app
