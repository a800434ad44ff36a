// The application's delegate: the launch sequence with its refusals, the
// main window controller and the other windows it owns, the main menu's
// actions, the quit decision and the application-wide appearance.
//
// Every call comes on the main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/shell/about_window_controller.h"
#include "app/shell/preferences_window_controller.h"
#include "app/shell/update_checker.h"
#include "app/ui/app_preferences.h"
#include "appkit/ns_application.h"
#include "appkit/ns_menu.h"

namespace app {

class MainWindowController;

class AppDelegate : public plat::NSObject,
                    public plat::NSApplicationDelegate,
                    public InterfaceThemeUpdateObserver {
public:
    // The newest delegate made is the shared one until it is destroyed.
    AppDelegate();
    ~AppDelegate() override;

    // The application's delegate, or null before one is made.
    static AppDelegate* shared();

    // Outlets (not owned; the main menu's items).
    plat::NSMenuItem* feedbackMenuItem() const { return m_feedbackMenuItem; }
    plat::NSMenuItem* helpMenuItem() const { return m_helpMenuItem; }
    plat::NSMenuItem* windowMenuItem() const { return m_windowMenuItem; }

    // Made with its window on first use.
    MainWindowController& mainWindowController();
    bool hasMainWindowController() const { return m_mainWindowController != nullptr; }
    PreferencesWindowController& preferencesWindowController() {
        return *m_preferencesWindowController;
    }
    AboutWindowController& aboutWindowController() { return *m_aboutWindowController; }
    // Made on first use: a daily check whose offers go to
    // handleAvailableUpdate.
    UpdateChecker& updateChecker();
    // Observable key "isBusy": the main window's once the launch bound it.
    bool isBusy() const { return m_isBusy; }
    void setIsBusy(bool busy);

    // The application menu (About, Preferences, Feedback, Save Logs, Quit
    // on Ctrl+Q), the Window and the Help menu, with the outlets set. The
    // delegate owns it; main() hands it to NSApplication.
    plat::NSMenu* mainMenu();

    // The launch sequence.
    void applicationDidFinishLaunching(plat::NSApplication* app) override;
    bool applicationShouldTerminateAfterLastWindowClosed(plat::NSApplication*) override {
        return true;
    }
    void applicationWillTerminate(plat::NSApplication* app) override;
    void showAboutPanel(plat::NSObject* sender);
    void showPreferencesWindow(plat::NSObject* sender);
    void showFeedbackWindow(plat::NSObject* sender);
    void showSaveLogsWindow(plat::NSObject* sender);
    // The Window menu hides in the installer environment, Feedback when
    // there is no support.
    void updateMenuItems();
    // Cancel, after the no-quitting sheet, while a resize runs.
    plat::NSApplicationTerminateReply applicationShouldTerminate(plat::NSApplication* app) override;

    void interfaceThemeUpdated() override;
    // An offer is dropped while the main window is busy.
    void handleAvailableUpdate(const VUUpdateItem& item);

    // The chip of an Apple-silicon Mac ("M2" of "Apple M2 Max"), else the
    // whole brand string.
    static std::string appleChipName();
    static std::string chipNameFromBrand(std::string_view brand);

private:
    void buildMainMenu();
    void showUnsupportedSystemAlert(const std::string& informativeText);
    void terminateApplication();

    plat::NSMenuItem* m_feedbackMenuItem = nullptr;
    plat::NSMenuItem* m_helpMenuItem = nullptr;
    plat::NSMenuItem* m_windowMenuItem = nullptr;
    std::unique_ptr<plat::NSMenu> m_mainMenu;
    std::unique_ptr<MainWindowController> m_mainWindowController;
    std::unique_ptr<PreferencesWindowController> m_preferencesWindowController;
    std::unique_ptr<AboutWindowController> m_aboutWindowController;
    std::unique_ptr<UpdateChecker> m_updateChecker;
    bool m_isBusy = true;
    bool m_observingTheme = false;
};

}  // namespace app
