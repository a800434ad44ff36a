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
#include <vector>

// showsModeToolbarItem: the mode selector or the caption in the toolbar.
#include "app/external_disks.h"
#include "app/lk_disk.h"
#include "app/lk_helper_client.h"
#include "app/shell/lk_operation.h"
#include "app/shell/lk_operation_error.h"
#include "app/ui/app_preferences.h"
#include "appkit/ns_notification_center.h"
#include "appkit/ns_progress.h"
#include "appkit/ns_window.h"

namespace app {

class BatteryMessageControler;
class GenericSheet;
class LarkspanModeSelector;
class MainWindowClientDelegate;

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
    // Has the helper's diagnostic archive saved at the macOS path `path`
    // (saveHelperLogArchive, off the main thread); the completion runs on
    // the main queue afterwards with none or what failed (no client too).
    void saveHelperLogs(const std::string& path,
                        std::function<void(std::optional<std::string> error)> completion);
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
    bool willBeginSheet() const { return m_willBeginSheet; }

    void interfaceThemeUpdated() override;

    // The second half of the operations: what a finished one shows.
    void showRecoveryMediaResult(const std::optional<LkOperationError>& error,
                                 const std::string& devicePath);
    void restartAfterBootSelection(const LkOperation& operation);

    // Identifiers of the toolbar's two items.
    static constexpr char toolbarItemIdentifier[] = "main-window.toolbar.lk-mode";
    static constexpr char recoveryCaptionIdentifier[] = "main-window.toolbar.caption";
    static constexpr char toolbarIdentifier[] = "main-window.toolbar";

    // Window and toolbar delegates.
    void windowWillBeginSheet(plat::NSWindow* window) override;
    void windowDidEndSheet(plat::NSWindow* window) override;
    void windowDidBecomeKey(plat::NSWindow* window) override;
    void flagsChanged(const plat::NSEvent& event) override;
    std::vector<std::string> toolbarDefaultItemIdentifiers(plat::NSToolbar* toolbar) override;
    std::vector<std::string> toolbarAllowedItemIdentifiers(plat::NSToolbar* toolbar) override;
    std::unique_ptr<plat::NSToolbarItem> toolbarItemForItemIdentifier(plat::NSToolbar* toolbar,
                                                                      const std::string& identifier,
                                                                      bool willBeInserted) override;

    // The toolbar's selector, made on first use.
    LarkspanModeSelector* modeSelector();
    BatteryMessageControler* batteryMessageController() const {
        return m_batteryMessageController.get();
    }
    std::shared_ptr<plat::NSViewController> content() const { return m_content; }
    // The pending request of waitForIdleHelper, if any.
    bool hasIdleCompletion() const { return static_cast<bool>(m_idleCompletion); }
    bool isAttaching() const { return m_attaching; }
    int64_t progressStagesCount() const { return m_progressStagesCount; }
    int64_t currentProgressStage() const { return m_currentProgressStage; }

private:
    friend class MainWindowClientDelegate;
    static plat::NSWindow* makeWindow();
    void setIsBusy(bool busy);
    void attachHandled(std::shared_ptr<LkHelperClient> client, DiskListRequest request);
    void showDiskList(const LkDiskList& disks);
    void finishOperation(std::optional<LkOperationError> error);
    // A command the client did not deliver ends its operation at once.
    void commandNotDelivered(int32_t code);
    void showTerminatingAlert(const std::string& message, const std::string& informative);
    void beginSheetAndKeep(std::shared_ptr<plat::NSWindowController> controller,
                           std::function<void(plat::NSModalResponse)> completion);

    // Lets a request and a delayed block refer to the controller without
    // keeping it alive.
    std::shared_ptr<MainWindowController*> m_self;
    std::shared_ptr<MainWindowClientDelegate> m_clientDelegate;
    bool m_attaching = false;
    std::shared_ptr<LkHelperClient> m_helperClient;
    DiskListRequest m_idleCompletion;
    std::unique_ptr<BatteryMessageControler> m_batteryMessageController;
    bool m_altPressed = false;
    std::optional<bool> m_fullDiskAccessRequired;
    std::optional<bool> m_canSetBootable;
    // Made on first use; the toolbar item owns it once it shows it.
    LarkspanModeSelector* m_modeSelector = nullptr;
    std::unique_ptr<LarkspanModeSelector> m_ownedModeSelector;
    bool m_isBusy = true;
    bool m_willBeginSheet = false;
    std::optional<LkOperation> m_currentOperation;
    // The result of the current operation came (or it was not delivered).
    bool m_operationFinished = false;
    std::unique_ptr<plat::NSProgress> m_currentProgress;
    // The progress before, kept while a screen may still show it.
    std::unique_ptr<plat::NSProgress> m_previousProgress;
    int64_t m_progressStagesCount = 1;
    int64_t m_currentProgressStage = 0;
    uint32_t m_previousRawProgress = 0;

    std::unique_ptr<plat::NSToolbar> m_toolbar;
    std::shared_ptr<plat::NSViewController> m_content;
    // Sheets begun here, kept until they end.
    std::vector<std::shared_ptr<plat::NSWindowController>> m_sheets;
    std::vector<std::shared_ptr<plat::NSWindow>> m_waitSheets;
    std::vector<std::shared_ptr<plat::NSViewController>> m_sheetScreens;
    std::shared_ptr<plat::NSAlert> m_alert;
    plat::NSObserverToken m_diedToken = 0;
    bool m_helperGone = false;
    bool m_terminatingAlertShown = false;
};

// The application delegate's controller, fixed at its first use.
MainWindowController& mainWindowController();

}  // namespace app
