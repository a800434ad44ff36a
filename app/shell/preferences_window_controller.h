// The preferences window: a toolbar with the General and the Updates pane,
// one pane shown at a time, the window as tall as the pane with its top
// edge kept.
#pragma once

#include <memory>
#include <string>

#include "app/shell/general_preferences_view_controller.h"
#include "app/shell/preferences_window_content_view_controller.h"
#include "app/shell/updates_preferences_view_controller.h"
#include "appkit/ns_window.h"

namespace app {

class PreferencesWindowController : public plat::NSWindowController,
                                    public plat::NSWindowDelegate,
                                    public InterfaceThemeUpdateObserver {
public:
    // The toolbar items' identifiers.
    static constexpr char generalItemIdentifier[] = "general";
    static constexpr char updatesItemIdentifier[] = "updates";

    // Both panes are made here; the window loads from the layout
    // "PreferencesWindowController" on first use.
    PreferencesWindowController();
    ~PreferencesWindowController() override;

    std::string windowNibName() const override { return "PreferencesWindowController"; }
    // Shows General with its item selected; inside the macOS installer
    // environment the Updates item goes.
    void windowDidLoad() override;

    GeneralPreferencesViewController& generalViewController() { return *m_general; }
    UpdatesPreferencesViewController& updatesViewController() { return *m_updates; }
    // The pane shown, or null before the window loaded.
    PreferencesWindowContentViewController* currentViewController() const { return m_current; }

    // The pane's view becomes the content, the window takes its height
    // with its top edge kept, and the pane reloads.
    virtual void showContent(PreferencesWindowContentViewController& pane);
    // Action "toolbarItemAction:" of both items; the sender is the item.
    virtual void toolbarItemAction(plat::NSObject* sender);

    // The current pane reloads.
    void windowDidBecomeKey(plat::NSWindow* window) override;
    // The window's appearance and background follow the theme, as the
    // sheets' do (the panes colour their own controls).
    void interfaceThemeUpdated() override;

private:
    std::unique_ptr<GeneralPreferencesViewController> m_general;
    std::unique_ptr<UpdatesPreferencesViewController> m_updates;
    PreferencesWindowContentViewController* m_current = nullptr;
};

}  // namespace app
