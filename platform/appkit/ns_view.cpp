/*
 * Builds AppKit-style views and controls on Qt widgets, where a plain view gets a host widget that
 * turns Qt's paint, mouse and key events into calls on the view. The view tree exists twice, as
 * superview and subview links and as Qt's parents and stacking order, and addSubview and
 * removeFromSuperview change both together. The window is found through the root of the tree, and
 * a move updates the responder chain before the hooks run. Painting pushes a graphics context on a
 * shared stack, and the fill and path functions draw into its top entry or do nothing when it is
 * empty. Controls add a value, an enabled state and an action to this.
 */
#include "appkit/ns_view.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "appkit/appkit_internal.h"
#include "appkit/ns_window.h"

namespace plat {

namespace {

// Names the widget property that holds a pointer back to its view. attachWidget sets it,
// viewForWidget reads it and the destructor clears it.
constexpr const char* kViewProperty = "_plat_nsview";

// Shared by all views; while it is null, layers are not painted.
NSView::LayerTreePainter g_layerPainter = nullptr;
// A stack, so that a paint started inside another one gives the outer context back when it ends.
// The entries point to locals of paintFromQt and are valid just while that call runs.
std::vector<NSGraphicsContext*> g_contexts;

QRect ToQRect(NSRect r) {
    // Rounds the four numbers separately, halves away from zero: an x of 10.4 becomes 10 and a
    // width of 20.5 becomes 21. The view's own frame keeps the unrounded values.
    return QRect(
        static_cast<int>(std::lround(r.origin.x)), static_cast<int>(std::lround(r.origin.y)),
        static_cast<int>(std::lround(r.size.width)), static_cast<int>(std::lround(r.size.height)));
}

NSRect FromQRect(QRect r) {
    return NSMakeRect(r.x(), r.y(), r.width(), r.height());
}

NSEvent MouseEvent(NSEventType type, QWidget* widget, const QPointF& local,
                   Qt::KeyboardModifiers mods, NSWindow* window) {
    NSEvent e;
    e.type = type;
    QWidget* top = widget->window();
    QPointF inTop = widget->mapTo(top, local);
    if (window != nullptr && window->contentView() != nullptr) {
        // Measures from the content view's corner instead of the top widget's. A point (5, 5) in a
        // widget at (20, 60), with the content view at (0, 40), maps to (25, 65) and ends as (25,
        // 25). Without a content view the top widget's coordinates stand.
        inTop = widget->mapTo(top, local) -
                QPointF(window->contentView()->widget()->mapTo(top, QPoint(0, 0)));
    }
    e.locationInWindow = NSMakePoint(inTop.x(), inTop.y());
    if (mods & Qt::ShiftModifier) {
        e.modifierFlags |= NSEventModifierFlagShift;
    }
    if (mods & Qt::ControlModifier) {
        e.modifierFlags |= NSEventModifierFlagControl;
    }
    if (mods & Qt::AltModifier) {
        e.modifierFlags |= NSEventModifierFlagOption;
    }
    if (mods & Qt::MetaModifier) {
        e.modifierFlags |= NSEventModifierFlagCommand;
    }
    e.window = window;
    return e;
}

}  // namespace

// The widget of a plain view: hands Qt's events to the view.
class ViewHostWidget : public QWidget {
public:
    explicit ViewHostWidget(NSView* view) : m_view(view) {
        setAttribute(Qt::WA_Hover, false);
        // With tracking off, Qt reports moves just while a button is held down.
        setMouseTracking(false);
    }
    // The view's destructor calls this before it deletes the widget. The handlers test m_view, so
    // an event that arrives during the teardown does not reach a dead view.
    void detach() { m_view = nullptr; }

protected:
    void paintEvent(QPaintEvent* event) override {
        if (m_view == nullptr) {
            return;
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        m_view->paintFromQt(&painter, FromQRect(event->rect()));
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (m_view == nullptr) {
            return;
        }
        NSEvent e = Make(event->button() == Qt::RightButton ? NSEventType::rightMouseDown
                                                            : NSEventType::leftMouseDown,
                         event);
        e.clickCount = 1;
        if (e.type == NSEventType::rightMouseDown) {
            m_view->rightMouseDown(e);
        } else {
            m_view->mouseDown(e);
        }
    }
    // Qt sends the second press of a double click here and not to mousePressEvent, so the view
    // gets mouseDown with a count of 1 and then another with 2.
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (m_view == nullptr) {
            return;
        }
        NSEvent e = Make(NSEventType::leftMouseDown, event);
        e.clickCount = 2;
        m_view->mouseDown(e);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (m_view == nullptr || event->button() != Qt::LeftButton) {
            return;
        }
        m_view->mouseUp(Make(NSEventType::leftMouseUp, event));
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (m_view == nullptr) {
            return;
        }
        // buttons() tells what is held during the move; button() would name no button for a move
        // event.
        if (event->buttons() & Qt::LeftButton) {
            m_view->mouseDragged(Make(NSEventType::leftMouseDragged, event));
        } else {
            m_view->mouseMoved(Make(NSEventType::mouseMoved, event));
        }
    }
    void enterEvent(QEnterEvent* event) override {
        if (m_view != nullptr) {
            m_view->mouseEntered(MouseEvent(NSEventType::mouseEntered, this, event->position(),
                                            event->modifiers(), m_view->window()));
        }
    }
    void leaveEvent(QEvent*) override {
        if (m_view != nullptr) {
            NSEvent e;
            e.type = NSEventType::mouseExited;
            e.window = m_view->window();
            m_view->mouseExited(e);
        }
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (m_view == nullptr) {
            // An ignored key event is offered by Qt to the parent widget.
            event->ignore();
            return;
        }
        NSEvent e;
        e.type = NSEventType::keyDown;
        e.characters = event->text().toStdString();
        e.keyCode = event->key();
        e.window = m_view->window();
        // Return and Escape are the window's key equivalents first (the
        // default button, the cancel button or ending a sheet), as in
        // AppKit, whatever control has the focus.
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
            event->key() == Qt::Key_Escape) {
            // Return and keypad Enter both become "\r", so a key equivalent has a single form to
            // match. If the window does not take the key, the view receives these same characters.
            e.characters = event->key() == Qt::Key_Escape ? "\x1b" : "\r";
            if (e.window != nullptr && e.window->performKeyEquivalent(e)) {
                event->accept();
                return;
            }
        }
        // Tested after the key equivalents, so Return and Escape work even from a view that takes
        // no keys. Ignoring the event lets the parent's widget try next.
        if (!m_view->acceptsFirstResponder()) {
            event->ignore();
            return;
        }
        m_view->keyDown(e);
    }
    // Sizes flow from the view to its widget: a resize made by Qt alone does not change m_frame.
    void resizeEvent(QResizeEvent*) override {}

private:
    NSEvent Make(NSEventType type, QMouseEvent* event) {
        return MouseEvent(type, this, event->position(), event->modifiers(), m_view->window());
    }
    NSView* m_view;
};

NSView::NSView(NSRect frame) : NSView(frame, nullptr) {}

// Takes ownership of a widget passed in, since the destructor deletes it. Without one, the view
// creates its own host widget.
NSView::NSView(NSRect frame, QWidget* widget) {
    if (widget == nullptr) {
        widget = new ViewHostWidget(this);
    }
    attachWidget(widget);
    m_frame = frame;
    m_widget->setGeometry(ToQRect(frame));
    // The keys give access to these properties by name. The functions capture `this`, so they may
    // be called just while the view lives.
    defineKey(
        "hidden", [this] { return QVariant(isHidden()); },
        [this](const QVariant& v) { setHidden(v.toBool()); });
    defineKey(
        "toolTip", [this] { return QVariant(m_widget ? m_widget->toolTip() : QString()); },
        [this](const QVariant& v) { setToolTip(v.toString().toStdString()); });
    defineKey(
        "identifier", [this] { return QVariant(QString::fromStdString(m_identifier)); },
        [this](const QVariant& v) { setIdentifier(v.toString().toStdString()); });
}

void NSView::attachWidget(QWidget* widget) {
    m_widget = widget;
    // Stored as a void pointer made from an NSView pointer, and viewForWidget casts back to that
    // same type. Storing a pointer to a derived or other base type could yield a different
    // address.
    m_widget->setProperty(kViewProperty, QVariant::fromValue(static_cast<void*>(this)));
}

NSView::~NSView() {
    std::vector<NSView*> children;
    // Emptied first, and each child's superview link is cut before its deletion, so a child's
    // destructor does not edit a list that is being walked.
    children.swap(m_subviews);
    for (NSView* child : children) {
        child->m_superview = nullptr;
        delete child;
    }
    if (m_superview != nullptr) {
        auto& siblings = m_superview->m_subviews;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
        m_superview = nullptr;
    }
    // The pointer may already be null if the widget is gone. Otherwise the host is detached and
    // the back pointer cleared before the delete, so nothing finds this view through a
    // half-destroyed widget.
    if (m_widget) {
        if (auto* host = dynamic_cast<ViewHostWidget*>(m_widget.data())) {
            host->detach();
        }
        m_widget->setProperty(kViewProperty, QVariant());
        delete m_widget.data();
    }
}

// Looks at this one widget without climbing to its parents, so an inner widget that has no view of
// its own gives null.
NSView* NSView::viewForWidget(const QWidget* widget) {
    if (widget == nullptr) {
        return nullptr;
    }
    QVariant v = widget->property(kViewProperty);
    return v.isValid() ? static_cast<NSView*>(v.value<void*>()) : nullptr;
}

NSRect NSView::frame() const {
    return m_frame;
}

NSRect NSView::bounds() const {
    return NSRect{{0, 0}, m_frame.size};
}

void NSView::setFrame(NSRect frame) {
    bool resized = frame.size != m_frame.size;
    m_frame.origin = frame.origin;
    if (m_widget) {
        m_widget->setGeometry(ToQRect(frame));
    }
    // setFrameSize runs just when the size differs. A pure move ends with the geometry set above
    // and asks for no redraw.
    if (resized) {
        setFrameSize(frame.size);
    }
}

void NSView::setFrameSize(NSSize size) {
    m_frame.size = size;
    if (m_widget) {
        m_widget->setGeometry(ToQRect(m_frame));
    }
    setNeedsDisplay(true);
}

void NSView::setFrameOrigin(NSPoint origin) {
    setFrame(NSRect{origin, m_frame.size});
}

// Takes a point in `view`'s coordinates and answers it in this view's. A null view stands for the
// window's content view, or for the top widget when there is none.
NSPoint NSView::convertPointFromView(NSPoint point, const NSView* view) const {
    if (!m_widget) {
        return point;
    }
    QWidget* from = nullptr;
    if (view != nullptr) {
        from = view->widget();
    } else if (NSWindow* w = window(); w != nullptr && w->contentView() != nullptr) {
        from = w->contentView()->widget();
    } else {
        from = m_widget->window();
    }
    QPointF global = from->mapToGlobal(QPointF(point.x, point.y));
    QPointF local = m_widget->mapFromGlobal(global);
    // mapToGlobal goes through the window system, which rounds; the offset
    // between two widgets of one window is exact in integers.
    QPoint offset = m_widget->mapFrom(m_widget->window(), QPoint(0, 0)) -
                    from->mapFrom(from->window(), QPoint(0, 0));
    // Within one window the integer offset replaces the result obtained through the screen. With
    // `from` at (50, 30) and this widget at (20, 10) the offset is (30, 20), so (5, 5) becomes
    // (35, 25).
    if (from->window() == m_widget->window()) {
        local = QPointF(point.x, point.y) + QPointF(offset);
    }
    return NSMakePoint(local.x(), local.y());
}

NSPoint NSView::convertPointToView(NSPoint point, const NSView* view) const {
    // Finds where the other view's origin lies in this view and subtracts it. With that origin at
    // (30, 20), the point (35, 25) becomes (5, 5). This suffices because views differ by a shift
    // and not by scale or rotation.
    NSPoint zero = convertPointFromView(NSMakePoint(0, 0), view);
    return NSMakePoint(point.x - zero.x, point.y - zero.y);
}

void NSView::addSubview(NSView* view) {
    addSubview(view, NSWindowOrderingMode::above, nullptr);
}

void NSView::addSubview(NSView* view, NSWindowOrderingMode place, NSView* relativeTo) {
    // Adding a view to itself or to one of its own descendants would close a loop, and the walks
    // up the superview links would not end.
    if (view == nullptr || view == this || isDescendantOf(view)) {
        return;
    }
    // Read before any link changes, to be compared with the new window at the end.
    NSWindow* oldWindow = view->window();
    // Also covers a view that is already a child here, so adding it again just changes its place.
    if (view->m_superview != nullptr) {
        auto& siblings = view->m_superview->m_subviews;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), view), siblings.end());
    }
    // A window's content view becomes a subview here: the window gets an
    // empty content view rather than keeping one it no longer holds.
    if (NSWindow* holder = view->m_window; holder != nullptr && holder->m_contentView == view) {
        // Cleared before setContentView below, so that call does not find the moved view as the
        // window's current content.
        holder->m_contentView = nullptr;
        // isViewLoaded is asked first, so the comparison concerns a view that is already there.
        if (holder->m_contentViewController != nullptr &&
            holder->m_contentViewController->isViewLoaded() &&
            holder->m_contentViewController->view() == view) {
            holder->m_contentViewController = nullptr;
        }
        view->m_window = nullptr;
        holder->setContentView(new NSView());
    }
    view->m_superview = this;
    // The root of a tree alone carries the window pointer; a subview finds its window by climbing.
    view->m_window = nullptr;
    // Searched after the removal above, which may have shifted this same list. If `relativeTo` is
    // not a subview, the view goes to the very back or front.
    auto pos = std::find(m_subviews.begin(), m_subviews.end(), relativeTo);
    if (relativeTo == nullptr || pos == m_subviews.end()) {
        if (place == NSWindowOrderingMode::below) {
            m_subviews.insert(m_subviews.begin(), view);
        } else {
            m_subviews.push_back(view);
        }
    } else if (place == NSWindowOrderingMode::below) {
        m_subviews.insert(pos, view);
    } else {
        // Later entries lie on top: with [A, B], placing C above A gives [A, C, B].
        m_subviews.insert(pos + 1, view);
    }
    if (m_widget && view->m_widget) {
        QWidget* top = m_widget->window();
        // Taking in a child can make Qt recreate the native window of a shown top widget. The
        // identifier is compared before and after to notice that, and internalWinId is used
        // because winId would create a window.
        const WId native = top->internalWinId();
        view->m_widget->setParent(m_widget);
        view->m_widget->setGeometry(ToQRect(view->m_frame));
        // Qt stacks children by the order of the list: restack them all.
        for (NSView* child : m_subviews) {
            if (child->m_widget) {
                child->m_widget->raise();
            }
        }
        // setParent hides a widget, so its visibility is set again from the view's own flag.
        view->m_widget->setVisible(!view->m_hidden);
        if (native != 0 && top->isVisible() && top->internalWinId() != native) {
            if (NSWindow* shown = window()) {
                appkit_internal::WindowRemade(shown);
            }
        }
    }
    view->updateNextResponder();
    view->viewDidMoveToSuperview();
    // Moving a view within one window does not trigger the window hooks.
    if (view->window() != oldWindow) {
        view->windowChanged();
    }
    // Descriptions contain the outlet names of the ancestors, so the moved subtree needs new ones.
    view->updateAccessibility();
}

// Unlinks the view without deleting it; from here on no superview will destroy it.
void NSView::removeFromSuperview() {
    if (m_superview == nullptr) {
        return;
    }
    NSWindow* oldWindow = window();
    auto& siblings = m_superview->m_subviews;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    m_superview = nullptr;
    if (m_widget) {
        // Hidden before it loses its parent, as a parentless visible widget would be a window of
        // its own.
        m_widget->hide();
        m_widget->setParent(nullptr);
    }
    updateNextResponder();
    viewDidMoveToSuperview();
    if (oldWindow != nullptr) {
        windowChanged();
    }
    updateAccessibility();
}

NSWindow* NSView::window() const {
    const NSView* v = this;
    while (v->m_superview != nullptr) {
        v = v->m_superview;
    }
    return v->m_window;
}

void NSView::setWindow(NSWindow* window) {
    // Taken before m_window changes, so setting the same window again does not run the hooks.
    NSWindow* old = this->window();
    m_window = window;
    updateNextResponder();
    if (old != window) {
        windowChanged();
    }
}

// Runs the hooks on this view first and then down through its subtree, so a parent hears of the
// new window before its children do.
void NSView::windowChanged() {
    viewDidMoveToWindow();
    viewDidChangeBackingProperties();
    for (NSView* child : m_subviews) {
        child->windowChanged();
    }
}

// Links the chain from the view to its superview or, at the root, to its window. A view controller
// is put in between: view, controller, then superview.
void NSView::updateNextResponder() {
    NSResponder* next = m_superview;
    if (next == nullptr) {
        next = m_window;
    }
    if (m_viewController != nullptr) {
        m_viewController->setNextResponder(next);
        next = m_viewController;
    }
    setNextResponder(next);
}

bool NSView::isDescendantOf(const NSView* view) const {
    for (const NSView* v = this; v != nullptr; v = v->m_superview) {
        if (v == view) {
            return true;
        }
    }
    return false;
}

bool NSView::isHidden() const {
    // The view's own flag: a view inside a hidden superview still answers false.
    return m_hidden;
}

void NSView::setHidden(bool hidden) {
    // Remembered even when the widget cannot be shown yet; addSubview applies it once there is a
    // parent.
    m_hidden = hidden;
    // A widget without a parent would become a window of its own if shown.
    if (m_widget && (m_widget->parentWidget() != nullptr || hidden)) {
        m_widget->setVisible(!hidden);
    }
}

void NSView::setNeedsDisplay(bool needed) {
    // Passing false does nothing and does not cancel a redraw already asked for. update() queues
    // the paint, and Qt merges several requests.
    if (needed && m_widget) {
        m_widget->update();
    }
}

void NSView::setNeedsDisplayInRect(NSRect rect) {
    if (m_widget) {
        m_widget->update(ToQRect(rect));
    }
}

void NSView::display() {
    if (m_widget) {
        // Paints before returning, unlike the queued update() of setNeedsDisplay.
        m_widget->repaint();
    }
}

void NSView::drawRect(NSRect) {}

void NSView::setWantsLayer(bool wants) {
    m_wantsLayer = wants;
}

void NSView::setLayer(std::shared_ptr<CALayer> layer) {
    m_layer = std::move(layer);
    setNeedsDisplay(true);
}

void NSView::setLayerTreePainter(LayerTreePainter painter) {
    g_layerPainter = painter;
}

void NSView::paintFromQt(QPainter* painter, NSRect dirty) {
    NSGraphicsContext context(painter);
    g_contexts.push_back(&context);
    // updateLayer takes the place of drawRect; one of the two runs in a paint.
    if (wantsUpdateLayer()) {
        updateLayer();
    } else {
        drawRect(dirty);
    }
    // The layer tree comes after the view's own drawing and so covers it. The save and restore
    // keep the layer painter's settings from leaking into later drawing.
    if (m_layer && g_layerPainter != nullptr) {
        painter->save();
        g_layerPainter(m_layer.get(), painter);
        painter->restore();
    }
    // Must match the push above, since the entry points to a local that dies on return.
    g_contexts.pop_back();
}

QPainter* NSView::currentPainter() const {
    // Gives the painter of the innermost paint in progress, which may belong to another view.
    return g_contexts.empty() ? nullptr : g_contexts.back()->painter();
}

void NSView::setAppearance(const NSAppearance& appearance) {
    m_appearance = appearance;
    setNeedsDisplay(true);
}

NSAppearance NSView::effectiveAppearance() const {
    // The nearest setting wins: the view's own, then its ancestors', then the window's, then the
    // application's, and Aqua when nothing is set.
    for (const NSView* v = this; v != nullptr; v = v->m_superview) {
        NSAppearance own = v->appearance();
        if (own.isSet()) {
            return own;
        }
    }
    if (NSWindow* w = window()) {
        return w->effectiveAppearance();
    }
    NSAppearance app = appkit_internal::ApplicationAppearance();
    return app.isSet() ? app : NSAppearance(NSAppearanceNameAqua);
}

void NSView::setIdentifier(const std::string& identifier) {
    m_identifier = identifier;
    if (m_widget) {
        m_widget->setObjectName(QString::fromStdString(identifier));
    }
}

void NSView::setOutletName(const std::string& name) {
    m_outletName = name;
    updateAccessibility();
}

std::string NSView::outletPath() const {
    std::vector<const std::string*> names;
    // Collects names from the view up to the root, then joins them in reverse: a view "ok" inside
    // "panel" gives "panel/ok". Views without a name are skipped.
    for (const NSView* v = this; v != nullptr; v = v->m_superview) {
        if (!v->m_outletName.empty()) {
            names.push_back(&v->m_outletName);
        }
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!path.empty()) {
            path += '/';
        }
        path += **it;
    }
    return path;
}

void NSView::setAccessibilityLabel(const std::string& label) {
    if (m_widget) {
        m_widget->setAccessibleName(QString::fromStdString(label));
    }
}

void NSView::setAccessibilityDescription(const std::string& description) {
    m_description = description;
    updateAccessibility();
}

std::string NSView::accessibilityDescription() const {
    // A description that was set wins even if it is empty. Otherwise path and action are combined,
    // "panel/ok" and "save:" giving "panel/ok save:", or whichever of the two exists is used.
    if (m_description) {
        return *m_description;
    }
    std::string path = outletPath();
    std::string action = accessibilityAction();
    if (!path.empty() && !action.empty()) {
        return path + " " + action;
    }
    return path.empty() ? action : path;
}

void NSView::updateAccessibility() {
    if (m_widget) {
        QString text = QString::fromStdString(accessibilityDescription());
        // Set just on a change, which spares Qt from announcing an equal text. The children follow
        // in any case, as their paths include this view's name.
        if (m_widget->accessibleDescription() != text) {
            m_widget->setAccessibleDescription(text);
        }
    }
    for (NSView* child : m_subviews) {
        child->updateAccessibility();
    }
}

void NSView::setToolTip(const std::string& text) {
    if (m_widget) {
        m_widget->setToolTip(QString::fromStdString(text));
    }
}

// ---- NSControl

NSControl::NSControl(NSRect frame) : NSView(frame) {
    defineControlKeys();
}

NSControl::NSControl(NSRect frame, QWidget* widget) : NSView(frame, widget) {
    defineControlKeys();
}

NSControl::~NSControl() = default;

void NSControl::defineControlKeys() {
    defineKey(
        "enabled", [this] { return QVariant(isEnabled()); },
        [this](const QVariant& v) { setEnabled(v.toBool()); });
    auto getValue = [this] { return objectValue(); };
    auto setValue = [this](const QVariant& v) { setObjectValue(v); };
    // "value" and "objectValue" are two names for one value and share the same functions.
    defineKey("value", getValue, setValue);
    defineKey("objectValue", getValue, setValue);
    defineKey(
        "stringValue", [this] { return QVariant(QString::fromStdString(stringValue())); },
        [this](const QVariant& v) { setStringValue(v.toString().toStdString()); });
    defineKey(
        "doubleValue", [this] { return QVariant(doubleValue()); },
        [this](const QVariant& v) { setDoubleValue(v.toDouble()); });
    defineKey(
        "intValue", [this] { return QVariant(intValue()); },
        [this](const QVariant& v) { setIntValue(v.toInt()); });
    defineKey(
        "action", [this] { return QVariant(QString::fromStdString(m_action)); },
        [this](const QVariant& v) { setAction(v.toString().toStdString()); });
    defineKey(
        "keyEquivalent", [this] { return QVariant(QString::fromStdString(m_keyEquivalent)); },
        [this](const QVariant& v) { setKeyEquivalent(v.toString().toStdString()); });
}

void NSControl::setAction(const std::string& selector) {
    m_action = selector;
    updateAccessibility();
}

bool NSControl::sendAction() {
    return sendAction(m_action, m_target);
}

bool NSControl::sendAction(const std::string& selector, NSObject* target) {
    // Without a selector there is nothing to send, so the answer is false and the dispatcher is
    // not called.
    if (selector.empty()) {
        return false;
    }
    return appkit_internal::SendAction(selector, target, this, window());
}

void NSControl::performClick(NSObject*) {
    // A disabled control sends no action, just as a real click on it would do nothing.
    if (isEnabled()) {
        sendAction();
    }
}

bool NSControl::isEnabled() const {
    // Qt also answers false while a parent widget is disabled, so this can be false after
    // setEnabled(true).
    return widget() != nullptr && widget()->isEnabled();
}

void NSControl::setEnabled(bool enabled) {
    if (widget() != nullptr) {
        widget()->setEnabled(enabled);
    }
}

// The text, double and integer setters end here too. Setting a value asks for a redraw but sends
// no action.
void NSControl::setObjectValue(const QVariant& value) {
    m_value = value;
    setNeedsDisplay(true);
}

std::string NSControl::stringValue() const {
    QVariant v = objectValue();
    // An unset value reads as empty text.
    return v.isValid() ? v.toString().toStdString() : std::string();
}

void NSControl::setStringValue(const std::string& value) {
    setObjectValue(QVariant(QString::fromStdString(value)));
}

double NSControl::doubleValue() const {
    // Text that is not a number reads as 0.
    return objectValue().toDouble();
}

void NSControl::setDoubleValue(double value) {
    setObjectValue(QVariant(value));
}

// Truncated, as AppKit answers 2 for 2.5.
int NSControl::intValue() const {
    // Goes through a double because QVariant's toInt would round 2.5 to 3 and give 0 for the text
    // "2.5". Negative values are cut toward zero, -2.5 giving -2.
    return static_cast<int>(objectValue().toDouble());
}

void NSControl::setIntValue(int value) {
    setObjectValue(QVariant(value));
}

// ---- Drawing

NSGraphicsContext* NSGraphicsContext::currentContext() {
    return g_contexts.empty() ? nullptr : g_contexts.back();
}

void NSGraphicsContext::saveGraphicsState() {
    m_painter->save();
}

void NSGraphicsContext::restoreGraphicsState() {
    m_painter->restore();
}

void NSRectFill(NSRect rect) {
    // Copy replaces the pixels, alpha included: a half-transparent colour leaves half-transparent
    // pixels instead of blending with what was there.
    NSRectFillUsingOperation(rect, NSCompositingOperation::copy);
}

void NSRectFillUsingOperation(NSRect rect, NSCompositingOperation operation) {
    NSGraphicsContext* context = NSGraphicsContext::currentContext();
    if (context == nullptr) {
        return;
    }
    QPainter* p = context->painter();
    // Keeps the composition mode set below from affecting later drawing with the same painter.
    p->save();
    switch (operation) {
        case NSCompositingOperation::clear:
            // Makes the area fully transparent, whatever the fill colour is.
            p->setCompositionMode(QPainter::CompositionMode_Clear);
            break;
        case NSCompositingOperation::copy:
            p->setCompositionMode(QPainter::CompositionMode_Source);
            break;
        case NSCompositingOperation::sourceOver:
            p->setCompositionMode(QPainter::CompositionMode_SourceOver);
            break;
    }
    p->fillRect(QRectF(rect.origin.x, rect.origin.y, rect.size.width, rect.size.height),
                context->fillColor().qColor());
    p->restore();
}

NSBezierPath::NSBezierPath() = default;

NSBezierPath NSBezierPath::bezierPathWithRect(NSRect rect) {
    NSBezierPath path;
    path.m_path.addRect(QRectF(rect.origin.x, rect.origin.y, rect.size.width, rect.size.height));
    return path;
}

NSBezierPath NSBezierPath::bezierPathWithRoundedRect(NSRect rect, CGFloat xRadius,
                                                     CGFloat yRadius) {
    NSBezierPath path;
    path.m_path.addRoundedRect(
        QRectF(rect.origin.x, rect.origin.y, rect.size.width, rect.size.height), xRadius, yRadius);
    return path;
}

void NSBezierPath::moveToPoint(NSPoint point) {
    m_path.moveTo(point.x, point.y);
}

void NSBezierPath::lineToPoint(NSPoint point) {
    m_path.lineTo(point.x, point.y);
}

void NSBezierPath::curveToPoint(NSPoint end, NSPoint control1, NSPoint control2) {
    // The end point comes first in this method's parameters but last in Qt's cubicTo.
    m_path.cubicTo(control1.x, control1.y, control2.x, control2.y, end.x, end.y);
}

void NSBezierPath::closePath() {
    m_path.closeSubpath();
}

void NSBezierPath::fill() const {
    NSGraphicsContext* context = NSGraphicsContext::currentContext();
    // Outside a paint there is no context to draw into, so the call has no effect.
    if (context == nullptr) {
        return;
    }
    context->painter()->fillPath(m_path, context->fillColor().qColor());
}

void NSBezierPath::stroke() const {
    NSGraphicsContext* context = NSGraphicsContext::currentContext();
    if (context == nullptr) {
        return;
    }
    QPen pen(context->strokeColor().qColor());
    // In Qt a width of 0 gives a cosmetic line, one pixel wide at any scale.
    pen.setWidthF(m_lineWidth);
    context->painter()->strokePath(m_path, pen);
}

bool NSBezierPath::containsPoint(NSPoint point) const {
    // Tests the area that a fill would cover; the line width plays no part.
    return m_path.contains(QPointF(point.x, point.y));
}

NSRect NSBezierPath::bounds() const {
    // Covers the path's geometry alone, so a thick stroke reaches beyond it by half the line width
    // or more.
    QRectF r = m_path.boundingRect();
    return NSMakeRect(r.x(), r.y(), r.width(), r.height());
}

}  // namespace plat
