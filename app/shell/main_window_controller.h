// The application's one main window: it attaches to the helper, follows the
// helper's events and the user's choices to pick the screen it shows, owns
// the toolbar, the busy state, the wait and approval sheets, and runs the
// helper's operations from start to result.
//
// Every call comes on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/lk_disk.h"
#include "app/lk_helper_client.h"
#include "app/shell/lk_operation.h"
#include "app/ui/app_preferences.h"
#include "appkit/ns_progress.h"
#include "appkit/ns_window.h"

namespace app {

class MainWindowController : public plat::NSWindowController,
                             public plat::NSWindowDelegate,
                             public plat::NSToolbarDelegate,
                             public InterfaceThemeUpdateObserver {
public:
    // Builds the window, its toolbar and the observers.
    MainWindowController();
    ~MainWindowController() override;

    // Once at launch: the kernel-extension load request, then attaching
    // and the first screen.
    void start();
    // Message 109 to the helper, when a client is attached.
    void closeClient();

    using DiskListRequest = std::function<void(const LkDiskList& disks)>;
    void waitForIdleHelper(DiskListRequest request);
    void showStartScreen();
    void showResizeView(plat::NSObject* sender);
    void showCreateRecoveryView(plat::NSObject* sender);
    // Makes `screen` the window's content. The screen shown before is
    // released on a later turn of the main queue, so a screen may call this
    // from its own action.
    void showContent(std::shared_ptr<plat::NSViewController> screen);
    void updateBusyState();
    // Observable key "isBusy".
    bool isBusy() const { return m_isBusy; }
    // Observable key "canShowFeedback" (always true).
    bool canShowFeedback() const { return true; }

    // A sheet with a spinner and `text` on `parent` (the main window when
    // null); the action returned ends it.
    std::function<void()> showWaitSheet(const std::string& text, plat::NSWindow* parent);
    // Asks the helper to write its diagnostic archive at `path`; the
    // completion runs on the main queue afterwards, with or without a
    // client.
    void saveHelperLogs(const std::string& path, std::function<void()> completion);
    void support();
    void supportPressed(plat::NSObject* sender);

    // Operations.
    void startOperation(LkOperation operation);
    static std::string operationTitle(const LkOperation& operation);
    // True while a resize is current and the helper is not idle again.
    bool resizeInProgress() const;
    void showNoQuittingSheet();

    // Helper events (the client's delegate forwards them here).
    void helperStateChanged(uint32_t state);
    void setProgress(uint32_t percent);
    void setResult(plat::CFErrorRef error);
    void showPolicyWarning();
    void helperDied();

    std::shared_ptr<LkHelperClient> helperClient() const { return m_helperClient; }
    std::optional<bool> fullDiskAccessRequired() const { return m_fullDiskAccessRequired; }
    std::optional<bool> canSetBootable() const { return m_canSetBootable; }
    const std::optional<LkOperation>& currentOperation() const { return m_currentOperation; }
    plat::NSProgress* currentProgress() const { return m_currentProgress.get(); }
    bool altPressed() const { return m_altPressed; }

    void interfaceThemeUpdated() override;

private:
    std::shared_ptr<LkHelperClient> m_helperClient;
    std::optional<bool> m_fullDiskAccessRequired;
    std::optional<bool> m_canSetBootable;
    std::optional<LkOperation> m_currentOperation;
    std::unique_ptr<plat::NSProgress> m_currentProgress;
    bool m_isBusy = true;
    bool m_altPressed = false;
};

// The application delegate's controller, fixed at its first use.
MainWindowController& mainWindowController();

}  // namespace app
