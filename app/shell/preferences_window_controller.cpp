/*
 * Swaps two panes in and out of one window and resizes the window to fit the one shown. Toolbar
 * clicks and the window's first load both end in showContent, which also records the current pane
 * in m_current. That pointer is what windowDidBecomeKey reloads, and it stays null until a pane
 * has been shown. The delegate link and the theme observation start in windowDidLoad and are
 * undone in the destructor.
 */
#include "app/shell/preferences_window_controller.h"

#include <cstdio>

#include "app/ui/system_info.h"

namespace app {

PreferencesWindowController::PreferencesWindowController()
    : plat::NSWindowController("PreferencesWindowController"),
      m_general(std::make_unique<GeneralPreferencesViewController>()),
      m_updates(std::make_unique<UpdatesPreferencesViewController>()) {
    defineAction("toolbarItemAction:",
                 [this](plat::NSObject* sender) { toolbarItemAction(sender); });
}

PreferencesWindowController::~PreferencesWindowController() {
    AppPreferences::shared().removeThemeUpdateObserver(this);
    // The loaded test comes first because window() would otherwise load the layout during
    // destruction; a delegate set by someone else is left in place.
    if (isWindowLoaded() && window()->delegate() == this) {
        window()->setDelegate(nullptr);
    }
    // The panes' views leave the window before the panes go, so that the
    // window never holds a view its controller already freed.
    m_current = nullptr;
    for (PreferencesWindowContentViewController* pane :
         {static_cast<PreferencesWindowContentViewController*>(m_general.get()),
          static_cast<PreferencesWindowContentViewController*>(m_updates.get())}) {
        // Asking an unloaded pane for view() would load it just to remove it.
        if (pane->isViewLoaded()) {
            pane->view()->removeFromSuperview();
        }
    }
}

void PreferencesWindowController::windowDidLoad() {
    plat::NSWindowController::windowDidLoad();
    plat::NSWindow* w = window();
    if (w == nullptr) {
        return;
    }
    w->setDelegate(this);
    AppPreferences::shared().addThemeUpdateObserver(this);
    showContent(*m_general);
    plat::NSToolbar* toolbar = w->toolbar();
    if (toolbar != nullptr) {
        toolbar->setSelectedItemIdentifier(generalItemIdentifier);
        if (SystemInfo::isOSInstallEnvironment()) {
            // The loop walks a copy of the list and stops after one removal, so index i still fits
            // the toolbar.
            const std::vector<plat::NSToolbarItem*> items = toolbar->items();
            for (size_t i = 0; i < items.size(); ++i) {
                if (items[i]->itemIdentifier() == updatesItemIdentifier) {
                    toolbar->removeItemAtIndex(i);
                    break;
                }
            }
        }
    }
}

void PreferencesWindowController::showContent(PreferencesWindowContentViewController& pane) {
    // Only a loaded window: showing a pane must not load it (windowDidLoad
    // shows the first one).
    if (!isWindowLoaded()) {
        return;
    }
    plat::NSWindow* w = window();
    plat::NSView* content = w->contentView();
    if (content == nullptr) {
        return;
    }
    plat::NSView* view = pane.view();
    // The pane takes the window's width and keeps its own height: with content 500 wide and a pane
    // 420 high, the view becomes 500 by 420, and so does the window's content.
    const plat::NSSize contentSize = content->frame().size;
    const double height = view->frame().size.height;
    view->setFrame(plat::NSMakeRect(0, 0, contentSize.width, height));

    // Taken before setContentSize, which may move the origin that is put back below.
    const plat::NSRect oldFrame = w->frame();
    w->setContentSize(plat::NSSize{contentSize.width, height});

    PreferencesWindowContentViewController* previous = m_current;
    if (previous != nullptr && previous != &pane) {
        previous->viewWillDisappear();
    }
    // Iterates over a copy, since removeFromSuperview changes the list being walked.
    for (plat::NSView* other : std::vector<plat::NSView*>(content->subviews())) {
        if (other != view) {
            other->removeFromSuperview();
            // Views of panes go back to their controllers; anything else the
            // layout put there is ours to free.
            if (other->viewController() == nullptr) {
                delete other;
            }
        }
    }
    // Choosing the tab already shown skips the appearance calls and the re-adding, but still
    // reloads the pane.
    const bool appearing = view->superview() != content;
    if (appearing) {
        pane.viewWillAppear();
        content->addSubview(view);
    }
    if (previous != nullptr && previous != &pane) {
        previous->viewDidDisappear();
    }
    if (appearing) {
        pane.viewDidAppear();
    }

    // Frames here count down from the top of the screen: keeping the top
    // edge keeps the origin, whatever the new height.
    plat::NSRect frame = w->frame();
    frame.origin = oldFrame.origin;
    w->setFrame(frame, true);

    m_current = &pane;
    pane.reloadPreferences();
}

void PreferencesWindowController::toolbarItemAction(plat::NSObject* sender) {
    auto* item = dynamic_cast<plat::NSToolbarItem*>(sender);
    // A null sender or one that is no toolbar item gives an empty identifier, which matches
    // neither pane and only prints the message.
    const std::string identifier = item != nullptr ? item->itemIdentifier() : std::string();
    if (identifier == generalItemIdentifier) {
        showContent(*m_general);
    } else if (identifier == updatesItemIdentifier) {
        showContent(*m_updates);
    } else {
        std::printf("tab not implemented: %s\n", identifier.c_str());
        std::fflush(stdout);
    }
}

void PreferencesWindowController::interfaceThemeUpdated() {
    // A theme change alone must not load the window.
    if (!isWindowLoaded()) {
        return;
    }
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    window()->setAppearance(theme.sheetAppearance());
    window()->setBackgroundColor(theme.sheetContentColor());
}

void PreferencesWindowController::windowDidBecomeKey(plat::NSWindow*) {
    if (m_current != nullptr) {
        m_current->reloadPreferences();
    }
}

}  // namespace app
