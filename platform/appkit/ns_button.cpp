/*
 * Splits a button into a cell, which holds title, type, state and look and does the drawing, and a
 * control, which takes input and reports changes. The control's setters pass values to the cell
 * and then ask for a redraw, which comes back through drawRect to the cell's bezel and title
 * drawing. Mouse and space key both end in performClick, which advances the state, settles a radio
 * group and sends the action. Code that changes the cell directly bypasses the redraw and the
 * notifications.
 */
#include "appkit/ns_button.h"

#include <QApplication>
#include <QCursor>
#include <QStyle>
#include <QStyleOption>
#include <QWidget>
#include <algorithm>

#include "appkit/ns_accessibility.h"
#include "appkit/ns_control_appearance.h"
#include "appkit/ns_string_drawing.h"
#include "appkit/ns_window.h"

namespace plat {

namespace {

QPalette paletteFor(const NSView* view) {
    return controlPaletteForView(view);
}

// Without a view there is no widget to ask, so the application's style stands in.
QStyle* styleFor(const NSView* view) {
    return view ? view->widget()->style() : QApplication::style();
}

// Side of the square check box or radio mark and the space between it and the title. Measuring,
// bezel and title drawing share both values, so they stay in agreement.
constexpr double kIndicator = 16;
constexpr double kIndicatorGap = 4;

}  // namespace

NSButtonCell::NSButtonCell() : m_font(NSFontSystemFontOfSize(13)) {}

NSButtonCell::NSButtonCell(const std::string& title) : NSButtonCell() {
    m_title = title;
}

NSButtonCell::~NSButtonCell() = default;

std::string NSButtonCell::title() const {
    // The attributed title takes precedence over the plain one whenever it is set.
    return m_attributedTitle ? m_attributedTitle->string().toStdString() : m_title;
}

void NSButtonCell::setTitle(const std::string& title) {
    m_title = title;
    // Without the reset, title() and the drawing would go on using the old attributed title.
    m_attributedTitle.reset();
}

NSAttributedString NSButtonCell::attributedTitle() const {
    if (m_attributedTitle)
        return *m_attributedTitle;
    // The font is applied at the time of the call, so a later setFont affects a plain title but
    // not an attributed one that carries its own.
    return NSAttributedString(QString::fromStdString(m_title), {{NSFontAttributeName, m_font}});
}

void NSButtonCell::setAttributedTitle(const NSAttributedString& title) {
    m_attributedTitle = title;
    m_title = title.string().toStdString();
}

void NSButtonCell::setFont(const QFont& font) {
    m_font = font;
}
void NSButtonCell::setButtonType(NSButtonType type) {
    m_type = type;
}
void NSButtonCell::setBezelStyle(NSBezelStyle style) {
    m_bezel = style;
}
void NSButtonCell::setBordered(bool bordered) {
    m_bordered = bordered;
}
void NSButtonCell::setControlSize(NSControlSize size) {
    m_controlSize = size;
    // Replaces the font with the system font for the size, so a custom font has to be set after
    // the control size.
    m_font = NSFontSystemFontOfSize(NSFontSystemFontSizeForControlSize(size));
}
void NSButtonCell::setState(NSControlStateValue state) {
    // Keeps the state within -1 to 1: 7 becomes on, -3 becomes mixed.
    m_state =
        std::clamp<NSControlStateValue>(state, NSControlStateValueMixed, NSControlStateValueOn);
}
void NSButtonCell::setHighlighted(bool highlighted) {
    m_highlighted = highlighted;
}
void NSButtonCell::setEnabled(bool enabled) {
    m_enabled = enabled;
}
void NSButtonCell::setShowsBorderOnlyWhileMouseInside(bool show) {
    m_borderOnlyInside = show;
}

bool NSButtonCell::isCheckBox() const {
    return m_type == NSButtonType::switchButton;
}
bool NSButtonCell::isRadio() const {
    return m_type == NSButtonType::radio;
}

NSControlStateValue NSButtonCell::nextState() const {
    switch (m_type) {
        case NSButtonType::switchButton:
        case NSButtonType::pushOnPushOff:
        case NSButtonType::toggle:
        case NSButtonType::onOff:
            // Mixed also goes to on, so a click never produces mixed: mixed, on, off, on.
            return m_state == NSControlStateValueOn ? NSControlStateValueOff
                                                    : NSControlStateValueOn;
        case NSButtonType::radio:
            // A click cannot turn a radio button off; that happens when another one of its group
            // is chosen.
            return NSControlStateValueOn;
        default:
            return m_state;
    }
}

// For a title 60 wide and 15 high, a check box needs 16 + 4 + 60 = 80 by 16, a regular bordered
// button 60 + 28 = 88 by 22. The minimum height applies until the title plus 6 exceeds it.
NSSize NSButtonCell::cellSize() const {
    NSSize text = NSAttributedStringSize(attributedTitle());
    if (isCheckBox() || isRadio())
        return {kIndicator + kIndicatorGap + text.width, std::max(kIndicator, text.height)};
    if (m_bezel == NSBezelStyle::inline_)
        return {text.width + 14, text.height + 2};
    double minHeight = m_controlSize == NSControlSize::small  ? 19
                       : m_controlSize == NSControlSize::mini ? 16
                                                              : 22;
    return {text.width + (m_bordered ? 28 : 4), std::max(minHeight, text.height + 6)};
}

// The bezel has to come first, or its filled face would cover the title.
void NSButtonCell::drawWithFrame(NSRect frame, NSView* view) {
    drawBezelWithFrame(frame, view);
    drawInteriorWithFrame(frame, view);
}

void NSButtonCell::drawBezelWithFrame(NSRect frame, NSView* view) {
    NSGraphicsContext* context = NSGraphicsContext::currentContext();
    // Outside a drawing pass there may be no context or painter, and then nothing is drawn.
    if (!context || !context->painter())
        return;
    QPainter* painter = context->painter();
    QRectF rect(frame.origin.x, frame.origin.y, frame.size.width, frame.size.height);
    QPalette palette = paletteFor(view);
    if (isCheckBox() || isRadio()) {
        QStyleOptionButton option;
        option.palette = palette;
        // Centres the mark vertically: in a frame 22 high it starts (22 - 16) / 2 = 3 below the
        // top. The style draws in whole pixels, hence the casts.
        double top = frame.origin.y + (frame.size.height - kIndicator) / 2;
        option.rect = QRect(int(frame.origin.x), int(top), int(kIndicator), int(kIndicator));
        option.state = m_enabled ? QStyle::State_Enabled : QStyle::State_None;
        option.state |= m_state == NSControlStateValueOn      ? QStyle::State_On
                        : m_state == NSControlStateValueMixed ? QStyle::State_NoChange
                                                              : QStyle::State_Off;
        if (m_highlighted)
            option.state |= QStyle::State_Sunken;
        // The view may be null, so each use of its widget is guarded.
        if (view && view->widget()->hasFocus())
            option.state |= QStyle::State_HasFocus;
        styleFor(view)->drawPrimitive(
            isRadio() ? QStyle::PE_IndicatorRadioButton : QStyle::PE_IndicatorCheckBox, &option,
            painter, view ? view->widget() : nullptr);
        // The style has painted the whole mark; the border and bezel style settings below do not
        // apply to check boxes and radio buttons.
        return;
    }
    if (!m_bordered)
        return;
    // Pen, brush and render hint change below; the matching restore hands the painter back as it
    // was for the title.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    QColor face = palette.color(QPalette::Button);
    if (m_bezel == NSBezelStyle::inline_) {
        face = m_highlighted ? QColor(110, 110, 115) : QColor(150, 150, 155);
        painter->setPen(Qt::NoPen);
        painter->setBrush(face);
        // A radius of half the height turns the ends into half circles.
        double r = rect.height() / 2;
        painter->drawRoundedRect(rect, r, r);
    } else {
        if (m_highlighted)
            face = face.darker(125);
        painter->setPen(QPen(palette.color(QPalette::Mid), 1));
        painter->setBrush(face);
        // A pen one wide straddles the path, so the inset of half a unit keeps the whole outline
        // inside the frame.
        painter->drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
        if (view && view->widget()->hasFocus()) {
            painter->setPen(QPen(palette.color(QPalette::Highlight), 2));
            painter->setBrush(Qt::NoBrush);
            // The ring is 2 wide on a path inset by 1.5, so it covers 0.5 to 2.5 from the edge and
            // stays within the frame too.
            painter->drawRoundedRect(rect.adjusted(1.5, 1.5, -1.5, -1.5), 4, 4);
        }
    }
    painter->restore();
}

void NSButtonCell::drawInteriorWithFrame(NSRect frame, NSView* view) {
    NSAttributedString title = attributedTitle();
    if (title.length() == 0)
        return;
    // Runs without a colour take the appearance's text colour (white on an
    // inline bezel).
    QPalette palette = paletteFor(view);
    QColor text = m_enabled ? palette.color(QPalette::ButtonText)
                            : palette.color(QPalette::Disabled, QPalette::ButtonText);
    if (m_bezel == NSBezelStyle::inline_ && !isCheckBox() && !isRadio())
        text = Qt::white;
    // Ranges are gathered first and coloured afterwards in a copy, so the text being enumerated is
    // not changed meanwhile. Adding an attribute leaves the length alone, so the ranges stay
    // valid.
    std::vector<NSRange> uncoloured;
    title.enumerateAttributes(NSMakeRange(0, title.length()),
                              [&](const NSAttributes& a, NSRange r) {
                                  // A run with its own colour keeps it, even while the button is
                                  // disabled or has an inline bezel.
                                  if (!a.contains(NSForegroundColorAttributeName))
                                      uncoloured.push_back(r);
                              });
    NSMutableAttributedString coloured(title);
    for (NSRange r : uncoloured)
        coloured.addAttribute(NSForegroundColorAttributeName,
                              QVariant::fromValue(NSColor::fromQColor(text)), r);
    NSRect area = frame;
    if (isCheckBox() || isRadio()) {
        area.origin.x += kIndicator + kIndicatorGap;
        // The lower bound stops a frame narrower than the mark and gap from giving a negative
        // width: 12 becomes 0, not -8.
        area.size.width = std::max(0.0, area.size.width - kIndicator - kIndicatorGap);
    }
    drawTitle(coloured, area, view);
}

// Check box and radio titles start at the left, next to the mark; others are centred. A title 60
// wide in a frame of 100 starts at 20. Returns the rectangle handed to the text drawing, one unit
// wider than the narrower of title and frame.
NSRect NSButtonCell::drawTitle(const NSAttributedString& title, NSRect frame, NSView*) {
    NSSize size = NSAttributedStringSize(title);
    double x = (isCheckBox() || isRadio()) ? frame.origin.x
                                           : frame.origin.x + (frame.size.width - size.width) / 2;
    NSRect rect = NSMakeRect(x, frame.origin.y + (frame.size.height - size.height) / 2,
                             std::min(size.width, frame.size.width) + 1, size.height);
    NSAttributedStringDrawInRect(title, rect);
    return rect;
}

void NSButtonCell::drawFocusRingMaskWithFrame(NSRect, NSView*) {}
// Empty by default, for cell subclasses to override; the button calls them only while the cell
// shows its border on hover.
void NSButtonCell::mouseEntered(const NSEvent&) {}
void NSButtonCell::mouseExited(const NSEvent&) {}

NSButton::NSButton(NSRect frame) : NSControl(frame), m_cell(std::make_unique<NSButtonCell>()) {
    m_cell->setControlView(this);
    // Strong focus takes both tabbing and clicking.
    widget()->setFocusPolicy(Qt::StrongFocus);
    // Qt otherwise reports pointer moves only while a mouse button is held.
    widget()->setMouseTracking(true);
    setAccessibilityRole(this, NSAccessibilityRole::button);
    // For layouts.
    defineKey(
        "title", [this] { return QVariant(QString::fromStdString(title())); },
        [this](const QVariant& v) { setTitle(v.toString().toStdString()); });
    // The state is a long, for which QVariant has no constructor of its own, hence the conversion
    // to qlonglong.
    defineKey(
        "state", [this] { return QVariant(qlonglong(state())); },
        [this](const QVariant& v) { setState(v.toLongLong()); });
    defineKey(
        "bordered", [this] { return QVariant(isBordered()); },
        [this](const QVariant& v) { setBordered(v.toBool()); });
    // A number, or "switch" (a check box), "radio", "toggle", "push".
    defineKey(
        "buttonType", [this] { return QVariant(int(m_cell->buttonType())); },
        [this](const QVariant& v) {
            const QString name = v.toString();
            if (name == QLatin1String("switch"))
                setButtonType(NSButtonType::switchButton);
            else if (name == QLatin1String("radio"))
                setButtonType(NSButtonType::radio);
            else if (name == QLatin1String("toggle"))
                setButtonType(NSButtonType::toggle);
            else if (name == QLatin1String("push"))
                setButtonType(NSButtonType::momentaryPushIn);
            else {
                bool ok = false;
                int n = v.toInt(&ok);
                // The enumeration runs from 0 to 7 without gaps. The cast would accept any
                // integer, so others are ignored and the type stays as it was.
                if (ok && n >= 0 && n <= 7)
                    setButtonType(static_cast<NSButtonType>(n));
            }
        });
}

NSButton::~NSButton() = default;

// The caller owns the button. It is sized last, as the size depends on the title.
std::unique_ptr<NSButton> NSButton::buttonWithTitle(const std::string& title, NSObject* target,
                                                    const std::string& action) {
    auto button = std::make_unique<NSButton>();
    button->setTitle(title);
    button->setTarget(target);
    button->setAction(action);
    button->sizeToFit();
    return button;
}

std::unique_ptr<NSButton> NSButton::checkboxWithTitle(const std::string& title, NSObject* target,
                                                      const std::string& action) {
    auto button = buttonWithTitle(title, target, action);
    button->setButtonType(NSButtonType::switchButton);
    // The base factory sized it as a push button; the new type measures differently, so it is
    // sized again. A title 60 wide goes from 88 to 80.
    button->sizeToFit();
    return button;
}

std::unique_ptr<NSButton> NSButton::radioButtonWithTitle(const std::string& title, NSObject* target,
                                                         const std::string& action) {
    auto button = buttonWithTitle(title, target, action);
    button->setButtonType(NSButtonType::radio);
    button->sizeToFit();
    return button;
}

// Follows a change of title or cell, so that screen readers and the screen show the same text. The
// frame is left alone; a caller that wants it to fit calls sizeToFit.
void NSButton::cellChanged() {
    setAccessibilityLabel(m_cell->title());
    setNeedsDisplay(true);
}

void NSButton::setCell(std::unique_ptr<NSButtonCell> cell) {
    // Ignoring null keeps m_cell set from construction on, which the other methods rely on when
    // they use it unchecked.
    if (!cell)
        return;
    m_cell = std::move(cell);
    m_cell->setControlView(this);
    // Comes after setControlView, so an override can already reach its button through
    // controlView().
    m_cell->awakeFromNib();
    cellChanged();
}

void NSButton::setTitle(const std::string& title) {
    m_cell->setTitle(title);
    cellChanged();
}

void NSButton::setAttributedTitle(const NSAttributedString& title) {
    m_cell->setAttributedTitle(title);
    cellChanged();
}

void NSButton::setFont(const QFont& font) {
    m_cell->setFont(font);
    setNeedsDisplay(true);
}

void NSButton::setButtonType(NSButtonType type) {
    m_cell->setButtonType(type);
    // The role follows the type, so a button turned into a check box is also announced as one.
    setAccessibilityRole(this, m_cell->isCheckBox() ? NSAccessibilityRole::checkBox
                               : m_cell->isRadio()  ? NSAccessibilityRole::radioButton
                                                    : NSAccessibilityRole::button);
    setNeedsDisplay(true);
}

void NSButton::setBezelStyle(NSBezelStyle style) {
    m_cell->setBezelStyle(style);
    setNeedsDisplay(true);
}

void NSButton::setBordered(bool bordered) {
    m_cell->setBordered(bordered);
    setNeedsDisplay(true);
}

void NSButton::setState(NSControlStateValue state) {
    // Setting the same state again is silent: no observers, no accessibility event, no redraw.
    if (m_cell->state() == state)
        return;
    // The two calls must enclose the change, so that observers can see the value before and after
    // it. No action is sent from here; that is left to performClick.
    willChangeValueForKey("value");
    m_cell->setState(state);
    didChangeValueForKey("value");
    postAccessibilityStateChanged(this);
    setNeedsDisplay(true);
}

void NSButton::highlight(bool on) {
    // Mouse tracking calls this for every drag event; only crossing the edge causes a redraw.
    if (m_cell->isHighlighted() == on)
        return;
    m_cell->setHighlighted(on);
    setNeedsDisplay(true);
}

QVariant NSButton::objectValue() const {
    return qlonglong(m_cell->state());
}

void NSButton::setObjectValue(const QVariant& value) {
    bool ok = false;
    qlonglong state = value.toLongLong(&ok);
    // A value that is no number leaves the state untouched: "1" switches on, "abc" does nothing.
    if (ok)
        setState(state);
}

bool NSButton::isEnabled() const {
    return NSControl::isEnabled();
}

void NSButton::setEnabled(bool enabled) {
    NSControl::setEnabled(enabled);
    // The control answers isEnabled(), while the cell's copy decides how the button is drawn. Both
    // must be set together, or the look and the behaviour would part.
    m_cell->setEnabled(enabled);
    setNeedsDisplay(true);
}

// Shared by mouse, space key and program. Momentary buttons, and a radio button already on, keep
// their state but still send the action.
void NSButton::performClick(NSObject*) {
    if (!isEnabled())
        return;
    NSControlStateValue next = m_cell->nextState();
    if (next != state()) {
        setState(next);
        // A click writes the new state back to whatever "value" is bound to; plain setState does
        // not.
        reverseBoundValue("value", qlonglong(next));
    }
    // Radio buttons of one superview and one action are a group: choosing
    // one turns the others off.
    if (m_cell->isRadio() && superview()) {
        for (NSView* sibling : superview()->subviews()) {
            auto* other = dynamic_cast<NSButton*>(sibling);
            // Other views, this button itself, other types and radio buttons with another action
            // are passed over. Those already off are too, so their bindings get no needless write.
            if (other && other != this && other->cell()->isRadio() && other->action() == action() &&
                other->state() != NSControlStateValueOff) {
                other->setState(NSControlStateValueOff);
                other->reverseBoundValue("value", qlonglong(NSControlStateValueOff));
            }
        }
    }
    // Sent last, so the receiver finds the group settled: with A on and B clicked, B is on and A
    // off by now, and only B sends its action.
    sendAction();
}

void NSButton::drawRect(NSRect) {
    // Draws the whole button whatever part needs painting.
    m_cell->drawWithFrame(bounds(), this);
}

// Runs a loop of its own, taking events from the window until the release, so the call returns
// only when the click is over. Dragging out removes the highlight and dragging back restores it;
// where the release falls decides whether it counts.
void NSButton::mouseDown(const NSEvent& event) {
    if (!isEnabled())
        return;
    NSWindow* w = window();
    // A view outside its window's view tree (a toolbar item's) tracks in the
    // window that hosts its widget, and is hit where the pointer is.
    const bool hosted = w == nullptr;
    if (hosted)
        w = NSWindow::windowForWidget(widget()->window());
    highlight(true);
    bool inside = true;
    // The press itself is the first event examined, before any other is fetched.
    std::optional<NSEvent> current = event;
    while (current) {
        inside =
            hosted && current->type != NSEventType::leftMouseDown
                ? widget()->rect().contains(widget()->mapFromGlobal(QCursor::pos()))
                : NSPointInRect(convertPointFromView(current->locationInWindow, nullptr), bounds());
        highlight(inside);
        // Without a window there is nowhere to fetch events from, so tracking ends after the press
        // and no click follows.
        if (current->type == NSEventType::leftMouseUp || !w)
            break;
        current = w->nextEventMatchingMask(NSEventMaskLeftMouseUp | NSEventMaskLeftMouseDragged);
    }
    // The highlight goes before the click is performed, so the button does not look pressed while
    // the action runs.
    highlight(false);
    // A window that closed under the loop gives no release: no click.
    if (current && current->type == NSEventType::leftMouseUp && inside)
        performClick(this);
}

void NSButton::mouseEntered(const NSEvent& event) {
    if (m_cell->showsBorderOnlyWhileMouseInside())
        m_cell->mouseEntered(event);
    // The control's own handling runs whether or not the cell was told.
    NSControl::mouseEntered(event);
}

void NSButton::mouseExited(const NSEvent& event) {
    if (m_cell->showsBorderOnlyWhileMouseInside())
        m_cell->mouseExited(event);
    NSControl::mouseExited(event);
}

void NSButton::keyDown(const NSEvent& event) {
    // Space on a disabled button, like any other key, goes on to the control's handling.
    if (event.characters == " " && isEnabled()) {
        performClick(this);
        return;
    }
    NSControl::keyDown(event);
}

void NSButton::sizeToFit() {
    // cellSize is virtual, so a cell of one's own decides the button's size as well.
    NSSize size = m_cell->cellSize();
    setFrameSize(size);
}

}  // namespace plat
