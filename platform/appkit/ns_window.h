// Windows, sheets, alerts, toolbars and the window and view controllers.
//
// An NSWindow is a top-level QWidget holding its content view (and a
// toolbar above it when it has one). A sheet is a window shown
// window-modal on its parent: beginSheet shows it, endSheet hides it and
// runs the completion handler with the response. Return in a window
// presses its default button (the enabled control whose key equivalent is
// "\r"); Escape is cancelOperation: on a sheet it ends the sheet with
// NSModalResponseCancel unless a control's key equivalent is "\x1b".
//
// Controllers load their windows and views from Designer layouts named
// after them (nib_loader.h): objects become views by class name, the
// controller's outlets are filled by object name, and actions and bindings
// given as dynamic properties are connected to the controller.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/ns_color.h"
#include "appkit/ns_geometry.h"
#include "appkit/ns_responder.h"
#include "appkit/ns_view.h"

namespace plat {

using NSModalResponse = long;
inline constexpr NSModalResponse NSModalResponseOK = 1;
inline constexpr NSModalResponse NSModalResponseCancel = 0;
inline constexpr NSModalResponse NSModalResponseStop = -1000;
inline constexpr NSModalResponse NSModalResponseAbort = -1001;
inline constexpr NSModalResponse NSModalResponseContinue = -1002;
inline constexpr NSModalResponse NSAlertFirstButtonReturn = 1000;
inline constexpr NSModalResponse NSAlertSecondButtonReturn = 1001;
inline constexpr NSModalResponse NSAlertThirdButtonReturn = 1002;

using NSWindowStyleMask = unsigned;
inline constexpr NSWindowStyleMask NSWindowStyleMaskBorderless = 0;
inline constexpr NSWindowStyleMask NSWindowStyleMaskTitled = 1u << 0;
inline constexpr NSWindowStyleMask NSWindowStyleMaskClosable = 1u << 1;
inline constexpr NSWindowStyleMask NSWindowStyleMaskMiniaturizable = 1u << 2;
inline constexpr NSWindowStyleMask NSWindowStyleMaskResizable = 1u << 3;
inline constexpr NSWindowStyleMask NSWindowStyleMaskUnifiedTitleAndToolbar = 1u << 12;
inline constexpr NSWindowStyleMask NSWindowStyleMaskFullSizeContentView = 1u << 15;

enum class NSWindowTitleVisibility { visible = 0, hidden = 1 };
enum class NSWindowButton { close = 0, miniaturize = 1, zoom = 2 };

class NSToolbar;
class NSWindow;
class NSWindowController;
class NSViewController;

// Posted to the default notification centre by close(), after the
// delegate's windowWillClose, with the window as object.
inline constexpr char NSWindowWillCloseNotification[] = "NSWindowWillCloseNotification";

// Every method has an empty default; the window calls them from Qt's events.
class NSWindowDelegate {
public:
    virtual ~NSWindowDelegate() = default;
    // False keeps the window open (the close button, performClose:).
    virtual bool windowShouldClose(NSWindow* /*window*/) { return true; }
    virtual void windowWillClose(NSWindow* /*window*/) {}
    virtual void windowDidBecomeKey(NSWindow* /*window*/) {}
    virtual void windowDidResignKey(NSWindow* /*window*/) {}
    virtual void windowDidResize(NSWindow* /*window*/) {}
    // Before a sheet is shown on the window, and once it has been taken
    // off (before its completion handler runs).
    virtual void windowWillBeginSheet(NSWindow* /*window*/) {}
    virtual void windowDidEndSheet(NSWindow* /*window*/) {}
};

class NSWindow : public NSResponder {
public:
    explicit NSWindow(NSRect contentRect = NSMakeRect(0, 0, 480, 320),
                      NSWindowStyleMask style = NSWindowStyleMaskTitled |
                                                NSWindowStyleMaskClosable);
    ~NSWindow() override;

    QWidget* widget() const;
    static NSWindow* windowForWidget(const QWidget* widget);

    std::string title() const;
    void setTitle(const std::string& title);
    NSWindowStyleMask styleMask() const { return m_style; }

    // The window takes the view; the old content view is destroyed.
    NSView* contentView() const { return m_contentView; }
    void setContentView(NSView* view);
    // The controller's view becomes the content view (the window does not
    // own the controller).
    NSViewController* contentViewController() const { return m_contentViewController; }
    void setContentViewController(NSViewController* controller);
    NSWindowController* windowController() const { return m_windowController; }
    void setWindowController(NSWindowController* controller) { m_windowController = controller; }

    NSWindowDelegate* delegate() const { return m_delegate; }
    void setDelegate(NSWindowDelegate* delegate) { m_delegate = delegate; }

    NSRect frame() const;
    void setFrame(NSRect frame, bool display);
    void setContentSize(NSSize size);
    NSSize contentSize() const;
    void center();
    CGFloat backingScaleFactor() const;

    void makeKeyAndOrderFront(NSObject* sender);
    void orderFront(NSObject* sender);
    void orderOut(NSObject* sender);
    bool isVisible() const;
    bool isKeyWindow() const;
    // Asks the delegate, then closes.
    void performClose(NSObject* sender);
    // Closes at once (windowWillClose, then hidden).
    void close();

    NSResponder* firstResponder() const;
    bool makeFirstResponder(NSResponder* responder);
    // The control Return presses; by default the first enabled control
    // whose key equivalent is "\r".
    NSControl* defaultButton() const;
    void setDefaultButton(NSControl* button) { m_defaultButton = button; }

    // Sheets. The handler may be empty. A window has at most one attached
    // sheet; beginning another while one is attached queues nothing and
    // answers false.
    bool beginSheet(NSWindow* sheet, std::function<void(NSModalResponse)> handler);
    void endSheet(NSWindow* sheet);  // NSModalResponseStop
    void endSheet(NSWindow* sheet, NSModalResponse returnCode);
    NSWindow* attachedSheet() const { return m_attachedSheet; }
    NSWindow* sheetParent() const { return m_sheetParent; }
    bool isSheet() const { return m_sheetParent != nullptr; }

    // Mouse tracking loops: waits for the next event of the mask on this
    // window (mouse events only); none when the window closes.
    std::optional<NSEvent> nextEventMatchingMask(NSEventMask mask);

    // Child windows stay above their parent and move with it. The parent
    // does not own them; a child that closes or is destroyed leaves the
    // list. Adding a window that has another parent moves it.
    void addChildWindow(NSWindow* child, NSWindowOrderingMode place);
    void removeChildWindow(NSWindow* child);
    const std::vector<NSWindow*>& childWindows() const;
    NSWindow* parentWindow() const;

    NSToolbar* toolbar() const { return m_toolbar; }
    // The window does not own the toolbar.
    void setToolbar(NSToolbar* toolbar);

    NSAppearance appearance() const { return m_appearance; }
    void setAppearance(const NSAppearance& appearance);
    NSAppearance effectiveAppearance() const;

    // The colour behind the content view and the toolbar; unset: the
    // widget style's.
    NSColor backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const NSColor& color);
    NSWindowTitleVisibility titleVisibility() const { return m_titleVisibility; }
    void setTitleVisibility(NSWindowTitleVisibility visibility) { m_titleVisibility = visibility; }
    bool titlebarAppearsTransparent() const { return m_titlebarTransparent; }
    void setTitlebarAppearsTransparent(bool transparent) { m_titlebarTransparent = transparent; }

    // The title bar's buttons. A disabled close button closes nothing:
    // neither the window system's close request nor performClose: gets
    // through (close: still does).
    bool isStandardWindowButtonEnabled(NSWindowButton button) const;
    void setStandardWindowButtonEnabled(NSWindowButton button, bool enabled);

    void cancelOperation(NSObject* sender) override;
    // Key handling the window does before the views: Return, Escape.
    bool performKeyEquivalent(const NSEvent& event);

private:
    struct Impl;
    friend struct Impl;
    void Detach();
    friend class NSView;
    friend class NSViewController;
    friend class NSToolbar;
    friend class WindowHostWidget;
    std::unique_ptr<Impl> m_impl;
    NSWindowStyleMask m_style;
    NSView* m_contentView = nullptr;
    NSViewController* m_contentViewController = nullptr;
    NSWindowController* m_windowController = nullptr;
    NSWindowDelegate* m_delegate = nullptr;
    NSControl* m_defaultButton = nullptr;
    NSWindow* m_attachedSheet = nullptr;
    NSWindow* m_sheetParent = nullptr;
    std::function<void(NSModalResponse)> m_sheetHandler;
    NSToolbar* m_toolbar = nullptr;
    std::unique_ptr<NSToolbar> m_ownedToolbar;  // one a layout made
    NSAppearance m_appearance;
    NSColor m_backgroundColor;
    bool m_hasBackgroundColor = false;
    NSWindowTitleVisibility m_titleVisibility = NSWindowTitleVisibility::visible;
    bool m_titlebarTransparent = false;
    bool m_buttonEnabled[3] = {true, true, true};

public:
    // For the layout loader: the window keeps a toolbar the layout made.
    void adoptToolbar(std::unique_ptr<NSToolbar> toolbar);
    // Sets the tab order of the window's focusable controls to reading
    // order (top to bottom, then left to right).
    void recalculateKeyViewLoop();
    // Gives back every window's window-system window while Qt still works:
    // the application calls it at exit, before windows held in static
    // storage are destroyed (their widgets then have nothing left that
    // needs Qt's torn-down parts).
    static void releaseWidgetsForExit();
};

// A controller of one window loaded from the layout windowNibName (or
// given). It owns the window.
class NSWindowController : public NSResponder {
public:
    explicit NSWindowController(std::string windowNibName = {});
    explicit NSWindowController(NSWindow* window);  // takes the window
    ~NSWindowController() override;

    // Loads the window on first use.
    NSWindow* window();
    void setWindow(NSWindow* window);
    bool isWindowLoaded() const { return m_window != nullptr; }
    virtual std::string windowNibName() const { return m_nibName; }
    // Loads the layout with this controller as owner; a subclass that
    // overrides it calls the base first.
    virtual void loadWindow();
    virtual void windowDidLoad() {}
    virtual void showWindow(NSObject* sender);
    virtual void close();

private:
    std::string m_nibName;
    NSWindow* m_window = nullptr;
};

// A controller of one view loaded from the layout nibName (or given). It
// owns the view while the view has no superview and no window.
class NSViewController : public NSResponder {
public:
    explicit NSViewController(std::string nibName = {});
    ~NSViewController() override;

    NSView* view();
    void setView(NSView* view);
    bool isViewLoaded() const { return m_view != nullptr; }
    virtual std::string nibName() const { return m_nibName; }
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear() {}
    virtual void viewDidAppear() {}
    virtual void viewWillDisappear() {}
    virtual void viewDidDisappear() {}

    std::string title() const { return m_title; }
    void setTitle(const std::string& title) { m_title = title; }
    // Shows `controller`'s window as a sheet on this view's window.
    void presentViewControllerAsSheet(NSViewController* controller);
    void dismissViewController(NSViewController* controller);

private:
    friend class NSView;
    friend class NSWindow;
    std::string m_nibName;
    std::string m_title;
    NSView* m_view = nullptr;
    std::unique_ptr<NSWindow> m_presentedSheet;
};

class NSToolbarItem : public NSObject {
public:
    explicit NSToolbarItem(std::string itemIdentifier);
    const std::string& itemIdentifier() const { return m_identifier; }
    std::string label() const { return m_label; }
    void setLabel(const std::string& label) { m_label = label; }
    NSObject* target() const { return m_target; }
    void setTarget(NSObject* target) { m_target = target; }
    const std::string& action() const { return m_action; }
    void setAction(const std::string& selector) { m_action = selector; }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    // An item with a view shows the view in place of a button; the item
    // takes it.
    NSView* view() const { return m_view.get(); }
    void setView(NSView* view);
    ~NSToolbarItem() override;

private:
    std::string m_identifier;
    std::string m_label;
    NSObject* m_target = nullptr;
    std::string m_action;
    bool m_enabled = true;
    std::unique_ptr<NSView> m_view;
};

// The standard items: a gap that takes the free width (the free width is
// shared between such gaps) and a fixed one.
inline constexpr char NSToolbarFlexibleSpaceItemIdentifier[] = "NSToolbarFlexibleSpaceItem";
inline constexpr char NSToolbarSpaceItemIdentifier[] = "NSToolbarSpaceItem";

// A toolbar with a delegate and no items fills itself from the delegate
// when it is given to a window: the default identifiers in order, the
// standard ones made by the toolbar, the others by
// toolbarItemForItemIdentifier (null: left out). Identifiers missing from
// the allowed ones are left out as well.
class NSToolbarDelegate {
public:
    virtual ~NSToolbarDelegate() = default;
    virtual void toolbarSelectionChanged(NSToolbar* /*toolbar*/) {}
    virtual std::vector<std::string> toolbarDefaultItemIdentifiers(NSToolbar* /*toolbar*/) {
        return {};
    }
    virtual std::vector<std::string> toolbarAllowedItemIdentifiers(NSToolbar* /*toolbar*/) {
        return {};
    }
    virtual std::unique_ptr<NSToolbarItem> toolbarItemForItemIdentifier(
        NSToolbar* /*toolbar*/, const std::string& /*identifier*/, bool /*willBeInserted*/) {
        return nullptr;
    }
};

// A row of items above a window's content; selectable items behave as
// tabs (one selected identifier). Clicking an item selects it and sends its
// action to its target with the item as sender.
class NSToolbar : public NSObject {
public:
    explicit NSToolbar(std::string identifier = {});
    ~NSToolbar() override;
    const std::string& identifier() const { return m_identifier; }
    // The toolbar owns its items.
    void insertItem(std::unique_ptr<NSToolbarItem> item, size_t index);
    void appendItem(std::unique_ptr<NSToolbarItem> item);
    // Removes and frees the item at `index` (none past the end); a shown
    // toolbar shows the rest (ns_toolbar.cpp).
    void removeItemAtIndex(size_t index);
    std::vector<NSToolbarItem*> items() const;
    NSToolbarItem* itemWithIdentifier(const std::string& identifier) const;
    std::string selectedItemIdentifier() const { return m_selected; }
    void setSelectedItemIdentifier(const std::string& identifier);
    NSToolbarDelegate* delegate() const { return m_delegate; }
    void setDelegate(NSToolbarDelegate* delegate) { m_delegate = delegate; }
    // The window showing the toolbar, or null.
    NSWindow* window() const { return m_window; }

    // The item's click, as the toolbar's button does it.
    void clickItem(const std::string& identifier);
    // Fills an empty toolbar from its delegate (see NSToolbarDelegate);
    // the window does it when it gets the toolbar.
    void loadItemsFromDelegate();

private:
    friend class NSWindow;
    // Takes the item views' widgets out of the window's toolbar row, which
    // is about to go, so that the views keep them.
    void releaseItemWidgets();
    std::string m_identifier;
    std::vector<std::unique_ptr<NSToolbarItem>> m_items;
    std::string m_selected;
    NSToolbarDelegate* m_delegate = nullptr;
    NSWindow* m_window = nullptr;
};

enum class NSAlertStyle { warning = 0, informational = 1, critical = 2 };

// A message with buttons, shown as a sheet (beginSheetModalForWindow) or
// application-modal (runModal). Its buttons answer NSAlertFirstButtonReturn
// and up, in the order added; with no button added it has "OK". Its window
// carries the alert accessibility role.
class NSAlert : public NSObject {
public:
    NSAlert();
    ~NSAlert() override;
    std::string messageText() const { return m_messageText; }
    void setMessageText(const std::string& text) { m_messageText = text; }
    std::string informativeText() const { return m_informativeText; }
    void setInformativeText(const std::string& text) { m_informativeText = text; }
    NSAlertStyle alertStyle() const { return m_style; }
    void setAlertStyle(NSAlertStyle style) { m_style = style; }
    // The first button is the default (Return); a button titled "Cancel"
    // answers Escape.
    NSControl* addButtonWithTitle(const std::string& title);
    std::vector<NSControl*> buttons() const;
    NSWindow* window();

    void beginSheetModalForWindow(NSWindow* window, std::function<void(NSModalResponse)> handler);
    NSModalResponse runModal();

private:
    void build();
    std::string m_messageText;
    std::string m_informativeText;
    NSAlertStyle m_style = NSAlertStyle::warning;
    std::vector<std::string> m_buttonTitles;
    std::unique_ptr<NSWindow> m_window;
    std::vector<NSControl*> m_buttons;
};

}  // namespace plat
