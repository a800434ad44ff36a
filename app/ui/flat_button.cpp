/*
 * Keeps a root layer and a text sublayer in step with the button's colour, title and fill mode.
 * The setters write straight to these layers, a mouse press changes them for the pressed look, and
 * a release puts back the look that colour and fill call for. Layer changes reach the screen
 * through a display handler that asks the hosting widget to repaint. Presses and releases do
 * nothing until an action is set.
 */
#include "app/ui/flat_button.h"

#include <QPointer>
#include <QWidget>

#include "appkit/ns_window.h"

namespace app {

using plat::NSColor;

FlatButton::FlatButton(plat::NSRect frame) : plat::NSView(frame) {
    // Runs before the keys are defined, since their setters write to the layers set up here.
    // Called from a constructor, it resolves to this class's version even if a subclass overrides
    // it.
    commonInit();
    defineFlatKeys();
}

FlatButton::~FlatButton() = default;

void FlatButton::commonInit() {
    setWantsLayer(true);
    if (!layer())
        setLayer(plat::CALayer::layer());
    m_textLayer = VerticallyCenteredTextLayer::layer();
    m_textLayer->setForegroundColor(QColor(Qt::white));
    m_textLayer->setFontSize(13);
    m_textLayer->setAlignmentMode(plat::kCAAlignmentCenter);
    m_textLayer->setAllowsFontSubpixelQuantization(true);
    layer()->setCornerRadius(3);
    layer()->addSublayer(m_textLayer);
    // A change of the tree (the pressed look, a new title) repaints the view.
    QPointer<QWidget> host = widget();
    // The handler holds a QPointer, which turns null when the widget is deleted, so a later layer
    // change finds nothing to update.
    layer()->setDisplayHandler([host] {
        if (host)
            host->update();
    });
    plat::setAccessibilityRole(this, plat::NSAccessibilityRole::button);
}

void FlatButton::defineFlatKeys() {
    defineKey(
        "color", [this] { return m_color ? QVariant::fromValue(*m_color) : QVariant(); },
        [this](const QVariant& v) {
            // A value that is no colour, including an invalid one, clears the colour.
            setColor(v.canConvert<NSColor>() ? std::optional<NSColor>(v.value<NSColor>())
                                             : std::nullopt);
        });
    defineKey(
        "title", [this] { return QVariant(QString::fromStdString(title())); },
        [this](const QVariant& v) { setTitle(v.toString().toStdString()); });
    defineKey(
        "fill", [this] { return QVariant(fill()); },
        [this](const QVariant& v) { setFill(v.toBool()); });
}

namespace {

std::optional<QColor> qt(const std::optional<NSColor>& c) {
    return c ? std::optional<QColor>(c->qColor()) : std::nullopt;
}

}  // namespace

void FlatButton::setTextColor(const NSColor& color) {
    m_textLayer->setForegroundColor(color.qColor());
}

void FlatButton::setColor(std::optional<NSColor> color) {
    m_color = color;
    // A filled button shows its colour only as background and its text colour is left alone; an
    // outlined one uses it for border and text.
    if (m_fill) {
        layer()->setBackgroundColor(qt(m_color));
    } else {
        layer()->setBorderColor(qt(m_color));
        if (m_color)
            setTextColor(*m_color);
        else
            m_textLayer->setForegroundColor(std::nullopt);
    }
}

void FlatButton::setTitle(const std::string& title) {
    m_title = title;
    m_textLayer->setString(QString::fromStdString(title));
    setAccessibilityLabel(title);
}

void FlatButton::setFill(bool fill) {
    m_fill = fill;
    if (fill) {
        layer()->setBackgroundColor(qt(m_color));
        layer()->setBorderWidth(0);
        m_textLayer->setForegroundColor(QColor(Qt::white));
    } else {
        layer()->setBackgroundColor(std::nullopt);
        layer()->setBorderColor(qt(m_color));
        layer()->setBorderWidth(1);
        m_textLayer->setForegroundColor(qt(m_color));
    }
}

void FlatButton::setAction(std::function<void()> action) {
    m_action = std::move(action);
    layer()->setBorderWidth(1);
}

void FlatButton::updateLayer() {
    const plat::NSRect f = frame();
    const plat::NSRect b = bounds();
    // The view paints its layer in its own coordinates, so the root layer
    // covers the bounds; its frame in the superview is the view's frame.
    layer()->setFrame(QRectF(0, 0, f.size.width, f.size.height));
    m_textLayer->setFrame(QRectF(b.origin.x, b.origin.y, b.size.width, b.size.height));
}

void FlatButton::viewDidChangeBackingProperties() {
    // Without a window there is no scale to read, so the text layer keeps its last one.
    if (plat::NSWindow* w = window())
        m_textLayer->setContentsScale(w->backingScaleFactor());
}

void FlatButton::mouseDown(const plat::NSEvent&) {
    if (!m_action)
        return;
    // An outlined button fills with its colour while pressed; a filled one darkens, so brightness
    // 0.8 becomes 0.6 with hue, saturation and alpha kept.
    if (!m_fill) {
        layer()->setBackgroundColor(qt(m_color));
        layer()->setBorderColor(std::nullopt);
        m_textLayer->setForegroundColor(QColor(Qt::white));
    } else if (m_color) {
        NSColor pressed = NSColor::colorWithCalibratedHue(
            m_color->hueComponent(), m_color->saturationComponent(),
            m_color->brightnessComponent() * 0.75, m_color->alphaComponent());
        layer()->setBackgroundColor(pressed.qColor());
    }
}

void FlatButton::mouseUp(const plat::NSEvent& event) {
    if (!m_action)
        return;
    if (!m_fill) {
        layer()->setBackgroundColor(std::nullopt);
        layer()->setBorderColor(qt(m_color));
        m_textLayer->setForegroundColor(qt(m_color));
    } else {
        layer()->setBackgroundColor(qt(m_color));
    }
    // The event's location is in window coordinates, and the null view asks for conversion from
    // those. The action runs last, after the normal look is restored; a release outside the bounds
    // restores the look without calling it.
    plat::NSPoint point = convertPointFromView(event.locationInWindow, nullptr);
    if (plat::NSPointInRect(point, bounds()))
        m_action();
}

}  // namespace app
