/*
 * Builds windows on top-level Qt widgets, with the sheets, toolbars and window and view
 * controllers that hang on them. Qt events reach the host widget or filters on the application,
 * which turn them into delegate calls, key equivalents and NSEvents; a property on the host widget
 * leads from a widget inside it back to its NSWindow. Windows, controllers, views and toolbars
 * point at one another with raw pointers, so the side that goes first clears the other's pointer.
 * Qt deletes child widgets with their parent, so a widget that must outlive its window is hidden
 * and unparented first. Toolbar and content share the host widget, and Impl::Layout divides it
 * between them.
 */
#include "appkit/ns_window.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QToolBar>
#include <QToolButton>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "appkit/appkit_internal.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_notification_center.h"

namespace plat {

namespace {

// The palette colour is painted only with autoFillBackground on, so the two are set together. With
// `set` false the widget keeps the palette it has; the call does not take back an earlier colour.
void ApplyBackground(QWidget* widget, const NSColor& color, bool set) {
    if (!set) {
        return;
    }
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, color.qColor());
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

// Holds the NSWindow pointer as a void*. Being valid at all is what marks a top-level widget as
// the host of an NSWindow.
constexpr const char* kWindowProperty = "_plat_nswindow";
// Read as a bool whenever the role is asked; a property that was not set converts to false, so
// ordinary windows need no marking.
constexpr const char* kAlertProperty = "_plat_alert";

// Windows read as frames, sheets as dialogs, alerts as alerts; asked at
// every query, as a window becomes a sheet and back.
class WindowAccessible : public QAccessibleWidget {
public:
    explicit WindowAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Window) {}
    // The alert mark is tested before the sheet state, so an alert shown as a sheet still reads as
    // an alert.
    QAccessible::Role role() const override {
        if (widget()->property(kAlertProperty).toBool()) {
            return QAccessible::AlertMessage;
        }
        NSWindow* window = NSWindow::windowForWidget(widget());
        if (window != nullptr && window->isSheet()) {
            return QAccessible::Dialog;
        }
        return QAccessible::Window;
    }
};

// Qt asks for every object, also for classes private to other Qt
// libraries (the web engine's items), whose type information the
// sanitizer's dynamic type check cannot see.
__attribute__((no_sanitize("vptr"))) QAccessibleInterface* WindowAccessibleFactory(
    const QString&, QObject* object) {
    auto* widget =
        object != nullptr && object->isWidgetType() ? static_cast<QWidget*>(object) : nullptr;
    // Child widgets and top-level widgets without the property, such as Qt's menus, get null,
    // which leaves them to Qt's other accessibility factories.
    if (widget != nullptr && widget->isWindow() && widget->property(kWindowProperty).isValid()) {
        return new WindowAccessible(widget);
    }
    return nullptr;
}

// Zero means "not a modifier key", which is how ModifierFilter drops ordinary keys. The pairing of
// Qt and NSEvent modifiers must stay the same as in ModifierFlagsOf, since the filter combines the
// results of both.
NSEventModifierFlags ModifierFlagOfKey(int key) {
    switch (key) {
        case Qt::Key_Shift:
            return NSEventModifierFlagShift;
        case Qt::Key_Control:
            return NSEventModifierFlagControl;
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
            return NSEventModifierFlagOption;
        case Qt::Key_Meta:
            return NSEventModifierFlagCommand;
        default:
            return 0;
    }
}

NSEventModifierFlags ModifierFlagsOf(Qt::KeyboardModifiers modifiers) {
    NSEventModifierFlags flags = 0;
    if (modifiers & Qt::ShiftModifier) {
        flags |= NSEventModifierFlagShift;
    }
    if (modifiers & Qt::ControlModifier) {
        flags |= NSEventModifierFlagControl;
    }
    if (modifiers & Qt::AltModifier) {
        flags |= NSEventModifierFlagOption;
    }
    if (modifiers & Qt::MetaModifier) {
        flags |= NSEventModifierFlagCommand;
    }
    return flags;
}

// Turns the presses and releases of modifier keys into flagsChanged for
// the window's first responder, whichever widget has the focus. A key
// event travels up the widget tree and passes here at each step: only its
// first pass counts.
class ModifierFilter : public QObject {
protected:
    // Returns false on every path: the filter only watches, and the key event still goes on to its
    // widget. Application filters also see events sent to objects that are not widgets, such as
    // the native window object; the cast drops those.
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) {
            return false;
        }
        auto* key = static_cast<QKeyEvent*>(event);
        const NSEventModifierFlags flag = ModifierFlagOfKey(key->key());
        auto* widget = qobject_cast<QWidget*>(object);
        if (flag == 0 || widget == nullptr) {
            return false;
        }
        // A later pass goes to an ancestor of the widget the event came to.
        const bool climbing = key == m_last && m_lastReceiver && m_lastReceiver != widget &&
                              widget->isAncestorOf(m_lastReceiver);
        // Recorded on climbing passes too, so the next step up is compared with the widget just
        // below it.
        m_last = key;
        m_lastReceiver = widget;
        if (climbing) {
            return false;
        }
        NSWindow* window = NSWindow::windowForWidget(widget);
        if (window == nullptr) {
            return false;
        }
        // The event's own modifiers may or may not count its key yet.
        NSEventModifierFlags flags = ModifierFlagsOf(key->modifiers());
        // With Control held, pressing Shift gives Control and Shift, and releasing it gives
        // Control alone, whether or not Qt had already counted the Shift in the event's modifiers.
        if (event->type() == QEvent::KeyPress) {
            flags |= flag;
        } else {
            flags &= ~flag;
        }
        NSEvent e;
        e.type = NSEventType::flagsChanged;
        e.modifierFlags = flags;
        e.keyCode = key->key();
        e.window = window;
        // firstResponder() falls back to the window itself, so there is no null to test for.
        window->firstResponder()->flagsChanged(e);
        return false;
    }

private:
    // Only compared, not dereferenced, as the event may be gone by the next call. A new event can
    // get the address of an old one, so a match alone does not prove a second pass; the receiver
    // must also have moved to an ancestor.
    const QKeyEvent* m_last = nullptr;
    QPointer<QWidget> m_lastReceiver;
};

// Called by each window's constructor but installs one filter for the process. Without an
// application object nothing is installed, and the next window tries again.
void InstallModifierFilter() {
    static ModifierFilter* filter = nullptr;
    if (filter == nullptr && QCoreApplication::instance() != nullptr) {
        filter = new ModifierFilter();
        // Qt requires a filter and the object it watches to live in the same thread.
        filter->moveToThread(QCoreApplication::instance()->thread());
        QCoreApplication::instance()->installEventFilter(filter);
    }
}

}  // namespace

// The top-level widget of a window.
class WindowHostWidget : public QWidget {
public:
    explicit WindowHostWidget(NSWindow* window) : m_window(window) {}
    void detach() { m_window = nullptr; }
    // Gives the window system's window back; the widgets stay, for their
    // views to destroy later.
    void releaseNativeWindow() {
        hide();
        destroy(true, true);
    }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    NSWindow* m_window;
};

struct NSWindow::Impl {
    // Becomes null when Qt deletes the widget, which is why the methods test it before use.
    QPointer<WindowHostWidget> widget;
    QPointer<QToolBar> toolbarWidget;
    // True from close() until the next orderFront(). A close event that arrives in between is
    // accepted without asking the delegate again.
    bool closing = false;
    // The responder last given to makeFirstResponder(). It answers only when the focused widget
    // leads to no view.
    NSResponder* firstResponder = nullptr;
    // The running tracking loop of nextEventMatchingMask, if any.
    QEventLoop* trackingLoop = nullptr;
    // The first enabled widget in reading order, found by recalculateKeyViewLoop() and focused by
    // orderFront() when nothing else has the focus.
    QPointer<QWidget> firstKeyView;
    // Not owned. This list and the child's `parent` are changed together, by addChildWindow() and
    // removeChildWindow().
    std::vector<NSWindow*> children;
    NSWindow* parent = nullptr;

    // The toolbar takes its preferred height at the top and the content view the rest. A host of
    // 400 by 300 with a toolbar 36 high gives the content view a frame of (0, 36, 400, 264); a
    // host shorter than its toolbar gives height 0, not a negative one.
    void Layout(NSWindow* window) {
        if (!widget) {
            return;
        }
        int top = 0;
        if (toolbarWidget) {
            int h = toolbarWidget->sizeHint().height();
            toolbarWidget->setGeometry(0, 0, widget->width(), h);
            top = h;
        }
        if (window->m_contentView != nullptr) {
            window->m_contentView->setFrame(
                NSMakeRect(0, top, widget->width(), std::max(0, widget->height() - top)));
        }
    }
};

void WindowHostWidget::closeEvent(QCloseEvent* event) {
    if (m_window == nullptr) {
        return;
    }
    if (m_window->m_impl->closing) {
        event->accept();
        return;
    }
    // The same questions as in performClose(), since a close from the window system comes here and
    // not there.
    if (!m_window->isStandardWindowButtonEnabled(NSWindowButton::close)) {
        event->ignore();
        return;
    }
    if (m_window->delegate() != nullptr && !m_window->delegate()->windowShouldClose(m_window)) {
        event->ignore();
        return;
    }
    event->ignore();  // the window decides: close() hides it
    m_window->close();
}

// A key arrives here only after the focused widget and the ones around it have ignored it, so a
// text field gets its characters before they can press a button.
void WindowHostWidget::keyPressEvent(QKeyEvent* event) {
    if (m_window == nullptr) {
        return;
    }
    NSEvent e;
    e.type = NSEventType::keyDown;
    e.characters = event->text().toStdString();
    e.keyCode = event->key();
    e.window = m_window;
    // Return and the keypad's Enter both become "\r", the spelling key equivalents use, so either
    // one presses the default button.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        e.characters = "\r";
    } else if (event->key() == Qt::Key_Escape) {
        e.characters = "\x1b";
    }
    if (m_window->performKeyEquivalent(e)) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void WindowHostWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_window != nullptr) {
        // Laid out before the delegate is told, so windowDidResize finds the content view at its
        // new size.
        m_window->m_impl->Layout(m_window);
        if (m_window->delegate() != nullptr) {
            m_window->delegate()->windowDidResize(m_window);
        }
    }
}

void WindowHostWidget::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (m_window != nullptr && event->type() == QEvent::ActivationChange &&
        m_window->delegate() != nullptr) {
        // Qt sends the same event for gaining and for losing activation; the widget's present
        // state tells which call is due.
        if (isActiveWindow()) {
            m_window->delegate()->windowDidBecomeKey(m_window);
        } else {
            m_window->delegate()->windowDidResignKey(m_window);
        }
    }
}

NSWindow::NSWindow(NSRect contentRect, NSWindowStyleMask style)
    : m_impl(std::make_unique<Impl>()), m_style(style) {
    static bool factoryInstalled = false;
    if (!factoryInstalled) {
        QAccessible::installFactory(WindowAccessibleFactory);
        factoryInstalled = true;
    }
    InstallModifierFilter();
    auto* widget = new WindowHostWidget(this);
    widget->setProperty(kWindowProperty, QVariant::fromValue(static_cast<void*>(this)));
    // The NSWindow deletes its widget itself, in the destructor; Qt must not do so on close, as a
    // closed window can be shown again.
    widget->setAttribute(Qt::WA_DeleteOnClose, false);
    // Compared as a whole, not tested as a bit: a style with another flag set keeps its frame.
    if (style == NSWindowStyleMaskBorderless) {
        widget->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    }
    widget->resize(static_cast<int>(std::lround(contentRect.size.width)),
                   static_cast<int>(std::lround(contentRect.size.height)));
    widget->move(static_cast<int>(contentRect.origin.x), static_cast<int>(contentRect.origin.y));
    // Stored before setContentView(), which parents the view's widget to it and lays the window
    // out through m_impl.
    m_impl->widget = widget;
    setContentView(new NSView(NSRect{{0, 0}, contentRect.size}));
    appkit_internal::AllWindows().push_back(this);
}

// Takes the window apart from the outside in: the process-wide lists, parent and children, a
// running tracking loop, sheet links, toolbar and content view. The host widget goes last, because
// deleting it deletes whatever widgets are still inside.
NSWindow::~NSWindow() {
    auto& all = appkit_internal::AllWindows();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    auto& order = appkit_internal::StackOrder();
    order.erase(std::remove(order.begin(), order.end(), this), order.end());
    if (m_impl->parent != nullptr) {
        m_impl->parent->removeChildWindow(this);
    }
    // Walks a copy, as removeChildWindow() erases from the list itself.
    for (NSWindow* child : std::vector<NSWindow*>(m_impl->children)) {
        removeChildWindow(child);
    }
    // The loop object lives in a nextEventMatchingMask() call further down the stack. Ending it
    // lets that call return, and its QPointer to the host widget then tells it not to touch this
    // window.
    if (m_impl->trackingLoop != nullptr) {
        m_impl->trackingLoop->exit(1);
    }
    // This window is itself a sheet: its parent becomes free for another one, and the completion
    // handler is dropped without being called.
    if (m_sheetParent != nullptr && m_sheetParent->m_attachedSheet == this) {
        m_sheetParent->m_attachedSheet = nullptr;
        m_sheetParent->m_sheetHandler = nullptr;
    }
    if (m_attachedSheet != nullptr) {
        // The sheet's widget is a child of ours: give it back before ours
        // goes, so that the sheet window stays whole.
        NSWindow* sheet = m_attachedSheet;
        sheet->m_sheetParent = nullptr;
        m_attachedSheet = nullptr;
        sheet->Detach();
    }
    if (m_toolbar != nullptr && m_toolbar->m_window == this) {
        m_toolbar->releaseItemWidgets();
        m_toolbar->m_window = nullptr;
    }
    // Cleared before the view is deleted, so that calls back into this window during the deletion
    // find no content view.
    NSView* content = m_contentView;
    m_contentView = nullptr;
    if (content != nullptr) {
        content->m_window = nullptr;
        if (content->m_viewController == nullptr) {
            delete content;
        } else if (content->m_widget) {
            // The controller keeps its view.
            content->m_widget->hide();
            content->m_widget->setParent(nullptr);
        }
    }
    if (m_impl->widget) {
        // Deleting the widget can still send it events. After detach() and with the property
        // unset, neither those nor windowForWidget() lead back to this half-destroyed window.
        m_impl->widget->detach();
        m_impl->widget->setProperty(kWindowProperty, QVariant());
        delete m_impl->widget.data();
    }
}

QWidget* NSWindow::widget() const {
    return m_impl->widget.data();
}

// Frees only the native windows. The NSWindow objects and their widget pointers stay valid, so
// their destructors can still run afterwards.
void NSWindow::releaseWidgetsForExit() {
    for (NSWindow* window : appkit_internal::AllWindows()) {
        if (WindowHostWidget* w = window->m_impl->widget.data()) {
            w->releaseNativeWindow();
        }
    }
}

// Starts from the top-level widget, so a widget at any depth finds its window. A sheet's host
// counts as top-level although it has a parent, so widgets in a sheet lead to the sheet and not to
// the window below it. Null when the top-level widget carries no NSWindow.
NSWindow* NSWindow::windowForWidget(const QWidget* widget) {
    if (widget == nullptr) {
        return nullptr;
    }
    QVariant v = widget->window()->property(kWindowProperty);
    return v.isValid() ? static_cast<NSWindow*>(v.value<void*>()) : nullptr;
}

std::string NSWindow::title() const {
    return m_impl->widget ? m_impl->widget->windowTitle().toStdString() : std::string();
}

void NSWindow::setTitle(const std::string& title) {
    if (m_impl->widget) {
        m_impl->widget->setWindowTitle(QString::fromStdString(title));
    }
}

// The window owns a content view that has no view controller and deletes it when it is replaced; a
// view with a controller stays the controller's and is only hidden and unparented. Null leaves the
// window without a content view.
void NSWindow::setContentView(NSView* view) {
    if (view == m_contentView) {
        return;
    }
    NSView* old = m_contentView;
    m_contentView = nullptr;
    if (old != nullptr) {
        old->setWindow(nullptr);
        if (old->m_viewController == nullptr) {
            delete old;
        } else if (old->m_widget) {
            old->m_widget->hide();
            old->m_widget->setParent(nullptr);
        }
    }
    m_contentView = view;
    if (view != nullptr) {
        if (view->superview() != nullptr) {
            // The old superview would otherwise keep the view in its list and destroy it as its
            // own, while this window owns it too.
            view->removeFromSuperview();
        }
        // The content view of another window moves here: that window gets
        // an empty one rather than keeping a view it no longer holds.
        if (NSWindow* other = view->m_window; other != nullptr && other != this) {
            // Both of the other window's links are cut before its setContentView() runs. With
            // m_contentView still set, that call would take the moving view for its old one and
            // delete or unparent it.
            other->m_contentView = nullptr;
            if (other->m_contentViewController != nullptr &&
                other->m_contentViewController->m_view == view) {
                other->m_contentViewController = nullptr;
            }
            view->m_window = nullptr;
            other->setContentView(new NSView());
        }
        view->m_widget->setParent(m_impl->widget);
        // Qt hides a widget when its parent changes, so its visibility is set again from the
        // view's own hidden state.
        view->m_widget->setVisible(!view->isHidden());
        view->setWindow(this);
        m_impl->Layout(this);
        view->updateAccessibility();
        // A new screen in a shown window: Tab follows its layout too.
        if (isVisible()) {
            // A hidden window needs nothing here, as orderFront() recomputes the loop before
            // showing it.
            recalculateKeyViewLoop();
        }
    }
    appkit_internal::InspectSoon();
}

// Swaps the controllers' views inside their appearance calls: the old view leaves between
// viewWillDisappear and viewDidDisappear, the new one enters between viewWillAppear and
// viewDidAppear. Neither controller is owned. Null puts an empty view in place.
void NSWindow::setContentViewController(NSViewController* controller) {
    if (m_contentViewController == controller) {
        return;
    }
    NSViewController* old = m_contentViewController;
    m_contentViewController = nullptr;
    // When the window has since been given another content view, the old controller's view is no
    // longer here to leave, and the controller gets no disappear calls.
    if (old != nullptr && old->isViewLoaded() && m_contentView == old->m_view) {
        old->viewWillDisappear();
        old->m_view->setWindow(nullptr);
        if (old->m_view->m_widget) {
            old->m_view->m_widget->hide();
            old->m_view->m_widget->setParent(nullptr);
        }
        // The old view has already been taken out by hand; with null here, setContentView() below
        // finds no previous view to handle a second time.
        m_contentView = nullptr;
        old->viewDidDisappear();
    }
    m_contentViewController = controller;
    if (controller != nullptr) {
        // Loads the view on first use, so viewDidLoad comes before viewWillAppear.
        NSView* view = controller->view();
        controller->viewWillAppear();
        setContentView(view);
        controller->viewDidAppear();
    } else {
        setContentView(new NSView());
    }
}

// The area inside the window manager's frame, with y growing downwards as in Qt. It includes the
// toolbar, which contentSize() leaves out.
NSRect NSWindow::frame() const {
    if (!m_impl->widget) {
        return {};
    }
    QRect g = m_impl->widget->geometry();
    return NSMakeRect(g.x(), g.y(), g.width(), g.height());
}

void NSWindow::setFrame(NSRect frame, bool) {
    if (m_impl->widget) {
        m_impl->widget->setGeometry(static_cast<int>(std::lround(frame.origin.x)),
                                    static_cast<int>(std::lround(frame.origin.y)),
                                    static_cast<int>(std::lround(frame.size.width)),
                                    static_cast<int>(std::lround(frame.size.height)));
        // Called directly because Qt holds back the resize event of a hidden widget until it is
        // shown, and the content view's frame should be right at once.
        m_impl->Layout(this);
    }
}

// Adds the toolbar's height, so the size asked for is what the content view gets: 400 by 300 with
// a toolbar 36 high makes the host 336 high, and Layout gives 300 of it to the content.
void NSWindow::setContentSize(NSSize size) {
    if (!m_impl->widget) {
        return;
    }
    int top = m_impl->toolbarWidget ? m_impl->toolbarWidget->sizeHint().height() : 0;
    m_impl->widget->resize(static_cast<int>(std::lround(size.width)),
                           static_cast<int>(std::lround(size.height)) + top);
    m_impl->Layout(this);
}

NSSize NSWindow::contentSize() const {
    return m_contentView != nullptr ? m_contentView->frame().size : NSSize{};
}

void NSWindow::center() {
    if (!m_impl->widget) {
        return;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    QRect area = screen->availableGeometry();
    QSize size = m_impl->widget->size();
    // Centred across, but with a third of the spare height above, so the window sits over the
    // middle. On a free area of 1200 by 900 at the origin, a 600 by 300 window goes to x = 300 and
    // y = 200.
    m_impl->widget->move(area.x() + (area.width() - size.width()) / 2,
                         area.y() + (area.height() - size.height()) / 3);
}

CGFloat NSWindow::backingScaleFactor() const {
    return m_impl->widget ? m_impl->widget->devicePixelRatioF() : 1.0;
}

void NSWindow::makeKeyAndOrderFront(NSObject* sender) {
    orderFront(sender);
    if (m_impl->widget) {
        m_impl->widget->activateWindow();
    }
}

void NSWindow::orderFront(NSObject*) {
    if (!m_impl->widget) {
        return;
    }
    // A window shown again after close() must ask its delegate at the next close event.
    m_impl->closing = false;
    // Works on a window that is still hidden, since it judges visibility relative to the window.
    // It also finds the firstKeyView used below.
    recalculateKeyViewLoop();
    m_impl->widget->show();
    m_impl->widget->raise();
    auto& order = appkit_internal::StackOrder();
    // Removed and then appended, so a window stands in the list once, with the one last brought to
    // the front at the end.
    order.erase(std::remove(order.begin(), order.end(), this), order.end());
    order.push_back(this);
    // The first control in reading order starts with the focus (AppKit's
    // initial first responder).
    if (m_impl->widget->focusWidget() == nullptr && m_impl->firstKeyView) {
        m_impl->firstKeyView->setFocus(Qt::TabFocusReason);
    }
    appkit_internal::InspectSoon();
}

// Only hides the window. Unlike close(), it tells neither delegate nor observers and leaves the
// links to parent and children as they are.
void NSWindow::orderOut(NSObject*) {
    if (m_impl->widget) {
        m_impl->widget->hide();
    }
}

bool NSWindow::isVisible() const {
    return m_impl->widget && m_impl->widget->isVisible();
}

bool NSWindow::isKeyWindow() const {
    return m_impl->widget && m_impl->widget->isActiveWindow();
}

// Closing as a user would: a disabled close button or the delegate can refuse. close() itself asks
// nobody.
void NSWindow::performClose(NSObject*) {
    if (!isStandardWindowButtonEnabled(NSWindowButton::close)) {
        return;
    }
    if (m_delegate != nullptr && !m_delegate->windowShouldClose(this)) {
        return;
    }
    close();
}

// The delegate and the observers hear of it while the window is still shown and still linked to
// its parent. WindowClosed() comes last, and nothing here touches the window after it.
void NSWindow::close() {
    if (m_delegate != nullptr) {
        m_delegate->windowWillClose(this);
    }
    NSNotificationCenter::defaultCenter().postNotificationName(NSWindowWillCloseNotification, this);
    if (m_impl->parent != nullptr) {
        m_impl->parent->removeChildWindow(this);
    }
    // Makes a waiting nextEventMatchingMask() return without an event.
    if (m_impl->trackingLoop != nullptr) {
        m_impl->trackingLoop->exit(1);
    }
    if (m_impl->widget) {
        m_impl->closing = true;
        m_impl->widget->hide();
    }
    appkit_internal::WindowClosed(this);
}

// A child has at most one parent, so it leaves the old one first. Neither window owns the other;
// adding the same child again does nothing.
void NSWindow::addChildWindow(NSWindow* child, NSWindowOrderingMode) {
    if (child == nullptr || child == this || child->m_impl->parent == this) {
        return;
    }
    if (child->m_impl->parent != nullptr) {
        child->m_impl->parent->removeChildWindow(child);
    }
    m_impl->children.push_back(child);
    child->m_impl->parent = this;
    // The window system keeps a transient window above its parent.
    if (m_impl->widget && child->m_impl->widget) {
        // winId() makes Qt create the native window; until then windowHandle() is null and there
        // would be nothing to link.
        m_impl->widget->winId();
        child->m_impl->widget->winId();
        if (QWindow* handle = child->m_impl->widget->windowHandle()) {
            handle->setTransientParent(m_impl->widget->windowHandle());
        }
    }
}

void NSWindow::removeChildWindow(NSWindow* child) {
    auto& children = m_impl->children;
    auto found = std::find(children.begin(), children.end(), child);
    if (found == children.end()) {
        return;
    }
    children.erase(found);
    child->m_impl->parent = nullptr;
    if (child->m_impl->widget) {
        if (QWindow* handle = child->m_impl->widget->windowHandle()) {
            handle->setTransientParent(nullptr);
        }
    }
}

const std::vector<NSWindow*>& NSWindow::childWindows() const {
    return m_impl->children;
}

NSWindow* NSWindow::parentWindow() const {
    return m_impl->parent;
}

// Qt's keyboard focus decides first: the search climbs from the focused widget to the nearest one
// that belongs to a view, so focus on an inner part of a composite control finds the control. Then
// comes the responder kept by makeFirstResponder(), then the window, so the result is not null.
NSResponder* NSWindow::firstResponder() const {
    if (m_impl->widget) {
        QWidget* focus = m_impl->widget->focusWidget();
        for (QWidget* w = focus; w != nullptr && w != m_impl->widget; w = w->parentWidget()) {
            if (NSView* view = NSView::viewForWidget(w)) {
                return view;
            }
        }
    }
    return m_impl->firstResponder != nullptr ? m_impl->firstResponder : const_cast<NSWindow*>(this);
}

bool NSWindow::makeFirstResponder(NSResponder* responder) {
    // Null and the window itself both mean "no particular responder": the stored one is forgotten
    // and the widget focus dropped.
    if (responder == nullptr || responder == this) {
        m_impl->firstResponder = nullptr;
        if (m_impl->widget && m_impl->widget->focusWidget() != nullptr) {
            m_impl->widget->focusWidget()->clearFocus();
        }
        return true;
    }
    // becomeFirstResponder() is called only on a responder that accepts the role. A refusal from
    // either leaves the stored responder and the focus as they were.
    if (!responder->acceptsFirstResponder() || !responder->becomeFirstResponder()) {
        return false;
    }
    m_impl->firstResponder = responder;
    // A responder that is not a view has no widget to focus; it is only remembered.
    if (auto* view = dynamic_cast<NSView*>(responder); view != nullptr && view->widget()) {
        view->widget()->setFocus(Qt::OtherFocusReason);
    }
    appkit_internal::InspectSoon();
    return true;
}

namespace {

// Lists the controls parent first, then the subviews in order. A hidden view cuts off its whole
// subtree, so controls inside it answer no keys.
void CollectControls(NSView* view, std::vector<NSControl*>* out) {
    if (view == nullptr || view->isHidden()) {
        return;
    }
    if (auto* control = dynamic_cast<NSControl*>(view)) {
        out->push_back(control);
    }
    for (NSView* child : view->subviews()) {
        CollectControls(child, out);
    }
}

// The first enabled match in tree order wins; a disabled control with the same key is passed over.
NSControl* ControlWithKey(NSView* content, const std::string& key) {
    std::vector<NSControl*> controls;
    CollectControls(content, &controls);
    for (NSControl* control : controls) {
        if (control->keyEquivalent() == key && control->isEnabled()) {
            return control;
        }
    }
    return nullptr;
}

}  // namespace

// A button set explicitly wins even when disabled. Without one it is the first enabled control
// whose key is Return.
NSControl* NSWindow::defaultButton() const {
    if (m_defaultButton != nullptr) {
        return m_defaultButton;
    }
    return ControlWithKey(m_contentView, "\r");
}

// True tells the host widget that the key is used up. Return is not handled when the default
// button is missing or disabled, while Escape always counts as handled: without a control for it,
// it becomes cancelOperation.
bool NSWindow::performKeyEquivalent(const NSEvent& event) {
    if (event.characters == "\r") {
        NSControl* button = defaultButton();
        if (button != nullptr && button->isEnabled()) {
            button->performClick(this);
            return true;
        }
        return false;
    }
    if (event.characters == "\x1b") {
        if (NSControl* button = ControlWithKey(m_contentView, "\x1b")) {
            button->performClick(this);
            return true;
        }
        cancelOperation(this);
        return true;
    }
    // Controls without a key equivalent hold an empty string, so searching for empty text, as
    // arrow or modifier keys can give, would click the first enabled one of them.
    if (!event.characters.empty()) {
        if (NSControl* button = ControlWithKey(m_contentView, event.characters)) {
            button->performClick(this);
            return true;
        }
    }
    return false;
}

// Escape in a sheet ends it with the cancel code; in other windows the request goes on as for an
// ordinary responder.
void NSWindow::cancelOperation(NSObject* sender) {
    if (m_sheetParent != nullptr) {
        m_sheetParent->endSheet(this, NSModalResponseCancel);
        return;
    }
    NSResponder::cancelOperation(sender);
}

// On false nothing has changed and the handler is not kept. A window carries one sheet at a time,
// and a sheet belongs to one window at a time.
bool NSWindow::beginSheet(NSWindow* sheet, std::function<void(NSModalResponse)> handler) {
    if (sheet == nullptr || sheet == this || m_attachedSheet != nullptr || sheet->isSheet() ||
        !m_impl->widget || !sheet->m_impl->widget) {
        return false;
    }
    if (m_delegate != nullptr) {
        m_delegate->windowWillBeginSheet(this);
    }
    m_attachedSheet = sheet;
    sheet->m_sheetParent = this;
    m_sheetHandler = std::move(handler);
    QWidget* w = sheet->m_impl->widget;
    // Read before setParent() remakes the window with new flags, and set again afterwards, so the
    // sheet keeps its size.
    QSize size = w->size();
    w->setParent(m_impl->widget, Qt::Dialog);
    // Blocks input to the window the sheet belongs to; unrelated windows stay usable.
    w->setWindowModality(Qt::WindowModal);
    w->resize(size);
    QRect parent = m_impl->widget->geometry();
    int top = m_impl->toolbarWidget ? m_impl->toolbarWidget->sizeHint().height() : 0;
    // Centred across and just below the toolbar: a parent at (100, 50), 800 wide with a toolbar 36
    // high, puts a sheet 400 wide at (300, 86).
    w->move(parent.x() + (parent.width() - size.width()) / 2, parent.y() + top);
    sheet->orderFront(this);
    w->activateWindow();
    appkit_internal::InspectSoon();
    return true;
}

void NSWindow::endSheet(NSWindow* sheet) {
    endSheet(sheet, NSModalResponseStop);
}

// Takes the sheet's widget out of its parent's and leaves it hidden. Used when a sheet ends and
// when the parent is destroyed first.
void NSWindow::Detach() {
    QWidget* w = m_impl->widget;
    if (w == nullptr) {
        return;
    }
    QSize size = w->size();
    w->hide();
    w->setWindowModality(Qt::NonModal);
    // A window of its own again: it no longer lives and dies with the
    // window it was a sheet of.
    w->setParent(nullptr, Qt::Window);
    w->resize(size);
}

// Only the attached sheet can be ended, so a second call for the same sheet does nothing and the
// handler runs at most once.
void NSWindow::endSheet(NSWindow* sheet, NSModalResponse returnCode) {
    if (sheet == nullptr || sheet != m_attachedSheet) {
        return;
    }
    m_attachedSheet = nullptr;
    sheet->m_sheetParent = nullptr;
    sheet->Detach();
    // Moved out and cleared before anything outside is called: the delegate or the handler may
    // begin another sheet, which stores its own handler in the member.
    auto handler = std::move(m_sheetHandler);
    m_sheetHandler = nullptr;
    if (m_impl->widget) {
        m_impl->widget->activateWindow();
    }
    appkit_internal::InspectSoon();
    // Told before the handler, which may begin the next sheet.
    if (m_delegate != nullptr) {
        m_delegate->windowDidEndSheet(this);
    }
    if (handler) {
        handler(returnCode);
    }
}

namespace {

// Takes the mouse events of one window for a tracking loop.
class TrackingFilter : public QObject {
public:
    TrackingFilter(NSWindow* window, NSEventMask mask, QEventLoop* loop)
        : m_window(window), m_mask(mask), m_loop(loop) {}
    // Stays empty when close() or the destructor ends the loop; the caller then gets no event.
    std::optional<NSEvent> event;

protected:
    bool eventFilter(QObject* object, QEvent* e) override {
        auto* widget = qobject_cast<QWidget*>(object);
        if (widget == nullptr || NSWindow::windowForWidget(widget) != m_window) {
            return false;
        }
        NSEventType type;
        switch (e->type()) {
            case QEvent::MouseButtonRelease:
                type = NSEventType::leftMouseUp;
                break;
            case QEvent::MouseMove:
                type = NSEventType::leftMouseDragged;
                break;
            case QEvent::MouseButtonPress:
                type = NSEventType::leftMouseDown;
                break;
            default:
                return false;
        }
        if ((m_mask & NSEventMaskFromType(type)) == 0) {
            // A press outside the mask is swallowed, so it cannot start a click elsewhere while
            // the loop runs. Moves and releases outside the mask go on to their widget.
            return type == NSEventType::leftMouseDown;
        }
        auto* me = static_cast<QMouseEvent*>(e);
        // A move without the left button held is hovering, not a drag.
        if (type == NSEventType::leftMouseDragged && !(me->buttons() & Qt::LeftButton)) {
            return false;
        }
        NSEvent out;
        out.type = type;
        QPointF inTop = widget->mapTo(widget->window(), me->position());
        if (NSView* content = m_window->contentView()) {
            // Locations are measured from the content view, not from the host widget: with a
            // toolbar 36 high, a point 50 below the host's top has y = 14.
            inTop -= QPointF(content->widget()->mapTo(widget->window(), QPoint(0, 0)));
        }
        out.locationInWindow = NSMakePoint(inTop.x(), inTop.y());
        out.window = m_window;
        event = out;
        m_loop->exit(0);
        // The event now belongs to the tracking loop; the widget under the mouse must not act on
        // it as well.
        return true;
    }

private:
    NSWindow* m_window;
    NSEventMask m_mask;
    QEventLoop* m_loop;
};

}  // namespace

// Waits in a nested event loop, so timers and repaints go on meanwhile. Gives nothing at once for
// a hidden window, without an application object, or when this window is already tracking.
std::optional<NSEvent> NSWindow::nextEventMatchingMask(NSEventMask mask) {
    if (!m_impl->widget || !m_impl->widget->isVisible() || m_impl->trackingLoop != nullptr ||
        QCoreApplication::instance() == nullptr) {
        return std::nullopt;
    }
    QEventLoop loop;
    TrackingFilter filter(this, mask, &loop);
    QCoreApplication::instance()->installEventFilter(&filter);
    m_impl->trackingLoop = &loop;
    // Watches the widget from the stack, because m_impl dies with the window. Once this is null no
    // member may be touched, so trackingLoop is reset only after the test.
    QPointer<QWidget> alive = m_impl->widget.data();
    loop.exec();
    QCoreApplication::instance()->removeEventFilter(&filter);
    // The window may be gone when the loop ends.
    if (!alive) {
        return std::nullopt;
    }
    m_impl->trackingLoop = nullptr;
    return filter.event;
}

// Builds the row of buttons anew from the toolbar's items. The toolbar is not owned here; null
// just removes the row.
void NSWindow::setToolbar(NSToolbar* toolbar) {
    if (m_toolbar != nullptr && m_toolbar->m_window == this) {
        m_toolbar->releaseItemWidgets();
        m_toolbar->m_window = nullptr;
    }
    // Deleting the widget also nulls the QPointer, so Layout() gives the content view the whole
    // height when no new row follows.
    delete m_impl->toolbarWidget.data();
    m_toolbar = toolbar;
    if (toolbar != nullptr && m_impl->widget) {
        toolbar->m_window = this;
        // Must come before the loop below, which only sees items that already exist.
        toolbar->loadItemsFromDelegate();
        auto* bar = new QToolBar(m_impl->widget);
        bar->setObjectName(QString::fromStdString(toolbar->identifier()));
        bar->setMovable(false);
        bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
        ApplyBackground(bar, m_backgroundColor, m_hasBackgroundColor);
        auto* group = new QActionGroup(bar);
        // At most one button is checked at a time, as the toolbar has a single selected item.
        group->setExclusive(true);
        for (NSToolbarItem* item : toolbar->items()) {
            if (item->itemIdentifier() == NSToolbarFlexibleSpaceItemIdentifier ||
                item->itemIdentifier() == NSToolbarSpaceItemIdentifier) {
                auto* gap = new QWidget(bar);
                const bool flexible =
                    item->itemIdentifier() == NSToolbarFlexibleSpaceItemIdentifier;
                // The flexible space grows and pushes the items after it to the far end; the fixed
                // one stays 8 wide.
                gap->setSizePolicy(flexible ? QSizePolicy::Expanding : QSizePolicy::Fixed,
                                   QSizePolicy::Preferred);
                gap->setFixedHeight(1);
                if (!flexible) {
                    gap->setFixedWidth(8);
                }
                bar->addWidget(gap);
                continue;
            }
            if (NSView* view = item->view()) {
                // In a holder of the toolbar's: the row's action owns what
                // it is given, and the view keeps its widget.
                const NSSize size = view->frame().size;
                auto* holder = new QWidget(bar);
                holder->setFixedSize(static_cast<int>(std::lround(size.width)),
                                     static_cast<int>(std::lround(size.height)));
                view->widget()->setParent(holder);
                view->setFrameOrigin(NSPoint{0, 0});
                view->widget()->setVisible(!view->isHidden());
                bar->addWidget(holder);
                view->updateAccessibility();
                continue;
            }
            QAction* action = bar->addAction(QString::fromStdString(item->label()));
            action->setObjectName(QString::fromStdString(item->itemIdentifier()));
            action->setCheckable(true);
            action->setEnabled(item->isEnabled());
            action->setChecked(item->itemIdentifier() == toolbar->selectedItemIdentifier());
            group->addAction(action);
            std::string id = item->itemIdentifier();
            // Captures the identifier, not the item: clickItem() looks the item up at the moment
            // of the click. The connection ends with `bar`, its context object.
            QObject::connect(action, &QAction::triggered, bar,
                             [toolbar, id] { toolbar->clickItem(id); });
        }
        bar->show();
        m_impl->toolbarWidget = bar;
    }
    m_impl->Layout(this);
}

// The assignment destroys the toolbar owned before, whose destructor clears m_toolbar, so
// setToolbar() does not find a dead one there.
void NSWindow::adoptToolbar(std::unique_ptr<NSToolbar> toolbar) {
    m_ownedToolbar = std::move(toolbar);
    setToolbar(m_ownedToolbar.get());
}

// The colour is remembered as well as applied, so that setToolbar() can give it to a row built
// later.
void NSWindow::setBackgroundColor(const NSColor& color) {
    m_backgroundColor = color;
    m_hasBackgroundColor = true;
    if (m_impl->widget) {
        ApplyBackground(m_impl->widget, color, true);
    }
    if (m_impl->toolbarWidget) {
        ApplyBackground(m_impl->toolbarWidget, color, true);
    }
}

bool NSWindow::isStandardWindowButtonEnabled(NSWindowButton button) const {
    const auto i = static_cast<size_t>(button);
    // Checked against the array's three entries: an unknown button reads as disabled, and setting
    // one does nothing.
    return i < 3 && m_buttonEnabled[i];
}

void NSWindow::setStandardWindowButtonEnabled(NSWindowButton button, bool enabled) {
    const auto i = static_cast<size_t>(button);
    if (i < 3) {
        m_buttonEnabled[i] = enabled;
    }
}

void NSWindow::setAppearance(const NSAppearance& appearance) {
    m_appearance = appearance;
    if (m_contentView != nullptr) {
        m_contentView->setNeedsDisplay(true);
    }
}

// Takes the first that is set: the window's own, then for a sheet that of its parent window, then
// the application's, and Aqua at last. A sheet therefore matches the window it hangs on.
NSAppearance NSWindow::effectiveAppearance() const {
    if (m_appearance.isSet()) {
        return m_appearance;
    }
    if (m_sheetParent != nullptr) {
        return m_sheetParent->effectiveAppearance();
    }
    NSAppearance app = appkit_internal::ApplicationAppearance();
    return app.isSet() ? app : NSAppearance(NSAppearanceNameAqua);
}

void NSWindow::recalculateKeyViewLoop() {
    if (!m_impl->widget) {
        return;
    }
    QWidget* top = m_impl->widget;
    QList<QWidget*> all = top->findChildren<QWidget*>();
    std::vector<QWidget*> focusable;
    for (QWidget* w : all) {
        // An attached sheet's widgets are descendants of this host too, but their window() is the
        // sheet, which keeps them out of this loop. isVisibleTo() ignores that the window itself
        // may still be hidden.
        if ((w->focusPolicy() & Qt::TabFocus) != 0 && w->window() == top && w->isVisibleTo(top)) {
            focusable.push_back(w);
        }
    }
    // Reading order of the widgets' positions in the window; rows are
    // told apart with a few points of tolerance.
    auto position = [top](QWidget* w) { return w->mapTo(top, QPoint(0, 0)); };
    std::stable_sort(focusable.begin(), focusable.end(), [&](QWidget* a, QWidget* b) {
        QPoint pa = position(a);
        QPoint pb = position(b);
        if (std::abs(pa.y() - pb.y()) > 4) {
            return pa.y() < pb.y();
        }
        return pa.x() < pb.x();
    });
    for (size_t i = 1; i < focusable.size(); ++i) {
        // Chains neighbours: for a, b, c it links a to b, then b to c.
        QWidget::setTabOrder(focusable[i - 1], focusable[i]);
    }
    m_impl->firstKeyView = nullptr;
    // Disabled widgets keep their place in the Tab order but cannot take the first focus. With no
    // enabled widget, firstKeyView stays null.
    for (QWidget* w : focusable) {
        if (w->isEnabled()) {
            m_impl->firstKeyView = w;
            break;
        }
    }
}

// ---- NSWindowController

NSWindowController::NSWindowController(std::string windowNibName)
    : m_nibName(std::move(windowNibName)) {
    // Registered by selector name, so that layouts and the responder chain can reach them.
    defineAction("close:", [this](NSObject*) { close(); });
    defineAction("showWindow:", [this](NSObject* sender) { showWindow(sender); });
}

NSWindowController::NSWindowController(NSWindow* window) : NSWindowController(std::string()) {
    setWindow(window);
}

NSWindowController::~NSWindowController() {
    delete m_window;
}

// Loads the window on first use and calls windowDidLoad only after that load. When loading fails
// the result is null, and the next call tries again.
NSWindow* NSWindowController::window() {
    if (m_window == nullptr) {
        loadWindow();
        if (m_window != nullptr) {
            windowDidLoad();
        }
    }
    // Sheets and windows carry the controller's class name for readers; a
    // window given to the base constructor saw only the base's name.
    if (m_window != nullptr && m_window->widget() != nullptr) {
        QString name = QString::fromStdString(className());
        if (m_window->widget()->accessibleDescription() != name) {
            m_window->widget()->setAccessibleDescription(name);
        }
    }
    return m_window;
}

// Takes ownership and deletes the window held before, so pointers to that one end here. As the
// window's next responder, the controller gets actions the window does not answer.
void NSWindowController::setWindow(NSWindow* window) {
    if (window == m_window) {
        return;
    }
    delete m_window;
    m_window = window;
    if (m_window != nullptr) {
        m_window->setWindowController(this);
        m_window->setNextResponder(this);
    }
}

void NSWindowController::loadWindow() {
    std::string name = windowNibName();
    if (name.empty()) {
        return;
    }
    NSNib::Result result = NSNib::load(name, this);
    if (!result.ok) {
        qWarning("window layout %s: %s", name.c_str(), result.error.c_str());
        return;
    }
    if (result.window) {
        // Ownership moves with release(): the window to this controller, or a bare view to a new
        // window made to its size.
        setWindow(result.window.release());
    } else if (result.view) {
        NSSize size = result.view->frame().size;
        auto* window = new NSWindow(NSRect{{0, 0}, size});
        window->setContentView(result.view.release());
        setWindow(window);
    }
}

void NSWindowController::showWindow(NSObject* sender) {
    if (NSWindow* w = window()) {
        w->makeKeyAndOrderFront(sender);
    }
}

void NSWindowController::close() {
    // Uses the member and not window(), which would load a window just to close it.
    if (m_window != nullptr) {
        m_window->close();
    }
}

// ---- NSViewController

NSViewController::NSViewController(std::string nibName) : m_nibName(std::move(nibName)) {}

NSViewController::~NSViewController() {
    if (m_view != nullptr) {
        NSView* view = m_view;
        m_view = nullptr;
        view->m_viewController = nullptr;
        NSWindow* w = view->window();
        // With its controller link gone the view would count as the window's own, so the window
        // must forget it before it is deleted here, or it would delete it again.
        if (w != nullptr && w->contentView() == view) {
            if (w->contentViewController() == this) {
                w->m_contentViewController = nullptr;
            }
            w->m_contentView = nullptr;
        }
        delete view;
    }
}

// Does not return null: when loadView() sets nothing, an empty view stands in. A loadView()
// override must use setView() and not call view(), which would start the loading over.
// viewDidLoad() may call it, as the view is set by then.
NSView* NSViewController::view() {
    if (m_view == nullptr) {
        loadView();
        if (m_view == nullptr) {
            setView(new NSView());
        }
        viewDidLoad();
    }
    return m_view;
}

void NSViewController::setView(NSView* view) {
    if (view == m_view) {
        return;
    }
    if (m_view != nullptr) {
        m_view->m_viewController = nullptr;
        m_view->updateNextResponder();
        // The old view is deleted only when nothing holds it. In a superview or a window it stays,
        // and belongs to its holder now that it has no controller.
        if (m_view->superview() == nullptr && m_view->window() == nullptr) {
            delete m_view;
        }
    }
    m_view = view;
    if (view != nullptr) {
        view->m_viewController = this;
        view->updateNextResponder();
        // A screen's content view carries its controller's class name.
        view->setAccessibilityDescription(className());
    }
}

void NSViewController::loadView() {
    std::string name = nibName();
    if (name.empty()) {
        return;
    }
    NSNib::Result result = NSNib::load(name, this);
    if (!result.ok) {
        qWarning("view layout %s: %s", name.c_str(), result.error.c_str());
        return;
    }
    if (result.view) {
        setView(result.view.release());
    } else if (result.window && result.window->contentView() != nullptr) {
        NSView* content = result.window->contentView();
        // The layout's temporary window is destroyed on return. The view is taken out of it first,
        // as window and host widget would otherwise destroy it with them.
        result.window->m_contentView = nullptr;
        content->setWindow(nullptr);
        content->m_widget->setParent(nullptr);
        setView(content);
    }
}

void NSViewController::presentViewControllerAsSheet(NSViewController* controller) {
    if (controller == nullptr || view()->window() == nullptr) {
        return;
    }
    NSView* sheetView = controller->view();
    auto sheet = std::make_unique<NSWindow>(NSRect{{0, 0}, sheetView->frame().size});
    sheet->setContentViewController(controller);
    NSWindow* raw = sheet.get();
    // The sheet window is owned here; beginSheet() only borrows it. Presenting again destroys the
    // window of an earlier sheet. The presented controller stays the caller's.
    m_presentedSheet = std::move(sheet);
    view()->window()->beginSheet(raw, nullptr);
}

void NSViewController::dismissViewController(NSViewController* controller) {
    if (!m_presentedSheet || m_presentedSheet->contentViewController() != controller) {
        return;
    }
    NSWindow* sheet = m_presentedSheet.get();
    // Ended first, while the sheet window still exists, so the parent drops its link to it.
    if (NSWindow* parent = sheet->sheetParent()) {
        parent->endSheet(sheet);
    }
    // Gives the controller its disappear calls and takes its view out before the window is
    // destroyed, so both can be presented again.
    sheet->setContentViewController(nullptr);
    m_presentedSheet.reset();
}

// ---- Toolbars

NSToolbarItem::NSToolbarItem(std::string itemIdentifier)
    : m_identifier(std::move(itemIdentifier)) {}

NSToolbarItem::~NSToolbarItem() = default;

// The item owns its view and destroys the one it had. The new view leaves its superview first, as
// it would otherwise have two owners.
void NSToolbarItem::setView(NSView* view) {
    if (view == m_view.get()) {
        return;
    }
    if (view != nullptr && view->superview() != nullptr) {
        view->removeFromSuperview();
    }
    m_view.reset(view);
}

NSToolbar::NSToolbar(std::string identifier) : m_identifier(std::move(identifier)) {}

NSToolbar::~NSToolbar() {
    if (m_window != nullptr && m_window->toolbar() == this) {
        m_window->m_toolbar = nullptr;
    }
}

// An index past the end appends: 9 in a toolbar of three items becomes 3. The row of buttons is
// built in setToolbar(), so items belong in place before that call.
void NSToolbar::insertItem(std::unique_ptr<NSToolbarItem> item, size_t index) {
    if (!item) {
        return;
    }
    index = std::min(index, m_items.size());
    m_items.insert(m_items.begin() + static_cast<long>(index), std::move(item));
}

void NSToolbar::appendItem(std::unique_ptr<NSToolbarItem> item) {
    insertItem(std::move(item), m_items.size());
}

std::vector<NSToolbarItem*> NSToolbar::items() const {
    std::vector<NSToolbarItem*> out;
    for (const auto& item : m_items) {
        out.push_back(item.get());
    }
    return out;
}

NSToolbarItem* NSToolbar::itemWithIdentifier(const std::string& identifier) const {
    for (const auto& item : m_items) {
        if (item->itemIdentifier() == identifier) {
            return item.get();
        }
    }
    return nullptr;
}

void NSToolbar::setSelectedItemIdentifier(const std::string& identifier) {
    m_selected = identifier;
    if (m_window != nullptr && m_window->m_impl->toolbarWidget) {
        for (QAction* action : m_window->m_impl->toolbarWidget->actions()) {
            // setChecked() does not emit triggered, so this cannot come back through clickItem().
            action->setChecked(action->objectName().toStdString() == identifier);
        }
    }
    if (m_delegate != nullptr) {
        m_delegate->toolbarSelectionChanged(this);
    }
}

// Items already present win: the delegate is asked only while the toolbar is empty. Its default
// identifiers are kept in order, less those it does not allow. Spaces need no permission and are
// made here; an identifier for which the delegate returns null is left out.
void NSToolbar::loadItemsFromDelegate() {
    if (m_delegate == nullptr || !m_items.empty()) {
        return;
    }
    const std::vector<std::string> allowed = m_delegate->toolbarAllowedItemIdentifiers(this);
    auto isAllowed = [&allowed](const std::string& id) {
        return id == NSToolbarFlexibleSpaceItemIdentifier || id == NSToolbarSpaceItemIdentifier ||
               std::find(allowed.begin(), allowed.end(), id) != allowed.end();
    };
    for (const std::string& id : m_delegate->toolbarDefaultItemIdentifiers(this)) {
        if (!isAllowed(id)) {
            continue;
        }
        if (id == NSToolbarFlexibleSpaceItemIdentifier || id == NSToolbarSpaceItemIdentifier) {
            appendItem(std::make_unique<NSToolbarItem>(id));
        } else if (auto item = m_delegate->toolbarItemForItemIdentifier(this, id, true)) {
            appendItem(std::move(item));
        }
    }
}

// Must run before the row is deleted: the item views' widgets sit in holders there and would be
// deleted with them, though the views still own them.
void NSToolbar::releaseItemWidgets() {
    for (const auto& item : m_items) {
        if (NSView* view = item->view(); view != nullptr && view->widget() != nullptr) {
            view->widget()->hide();
            view->widget()->setParent(nullptr);
        }
    }
}

void NSToolbar::clickItem(const std::string& identifier) {
    NSToolbarItem* item = itemWithIdentifier(identifier);
    if (item == nullptr || !item->isEnabled()) {
        return;
    }
    // Selected before the action is sent, so its receiver already sees the new selection. An item
    // without an action is only selected.
    setSelectedItemIdentifier(identifier);
    if (!item->action().empty()) {
        appkit_internal::SendAction(item->action(), item->target(), item, m_window);
    }
}

}  // namespace plat
