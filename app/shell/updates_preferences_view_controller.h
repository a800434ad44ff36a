// The Updates pane of the preferences window: a check box for the
// automatic check's requests and a button that checks at once. It also
// owns the offer of an update, which the automatic check uses as well.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/service/ka_server_connection.h"
#include "app/service/update_model.h"
#include "app/shell/preferences_window_content_view_controller.h"
#include "app/ui/app_preferences.h"
#include "appkit/ns_button.h"
#include "appkit/ns_window.h"

namespace app {

class UpdatesPreferencesViewController : public PreferencesWindowContentViewController,
                                         public InterfaceThemeUpdateObserver {
public:
    // Sends the update-information request; the completion runs on the
    // main queue.
    using UpdateRequest = std::function<void(bool showUnpublished, const std::string& locale,
                                             KaServerConnection::UpdateCompletion completion)>;

    // The view loads from the layout "UpdatesPreferencesViewController".
    UpdatesPreferencesViewController();
    ~UpdatesPreferencesViewController() override;

    std::string nibName() const override { return "UpdatesPreferencesViewController"; }

    // A theme observer while the view is in the window.
    void viewDidLoad() override;
    void viewWillAppear() override;
    void viewWillDisappear() override;

    // The check box on unless "UpdateCheckDisabled".
    void reloadPreferences() override;

    // Action "enableUpdateCheckCheckBoxAction:": stores "UpdateCheckDisabled"
    // from the box, nothing else.
    virtual void enableUpdateCheckCheckBoxAction(plat::NSObject* sender);
    // Action "checkForUpdateButtonPresed:": the user's own check, refused
    // while an operation runs.
    virtual void checkForUpdateButtonPresed(plat::NSObject* sender);
    // The update window for `item` on `parent`, then the download and the
    // hand-off to the installer.
    virtual void offerUpdate(const VUUpdateItem& item, plat::NSWindow* parent);
    // The titles of the check box and the button in the theme's label
    // colour.
    virtual void interfaceThemeDidChange();
    void interfaceThemeUpdated() override { interfaceThemeDidChange(); }

    // Outlets (null before the view loads).
    plat::NSButton* enableUpdateCheckCheckBox() const { return m_enableUpdateCheckCheckBox; }
    plat::NSButton* checkUpdatesButton() const { return m_checkUpdatesButton; }

    // The shared connection's request unless replaced (tests).
    void setUpdateRequest(UpdateRequest request) { m_updateRequest = std::move(request); }
    // Whether a check may start now (no resize, an idle helper) unless
    // replaced (tests).
    void setUpdatesAllowed(std::function<bool()> allowed) { m_updatesAllowed = std::move(allowed); }
    // True while a user-started check waits for its answer.
    bool isChecking() const { return m_checking; }

    // The language code of the user's locale ("en" when it has none).
    static std::string currentLanguageCode();
    // The localized "You're up-to-date!" message naming `version`.
    static std::string upToDateMessage(const VUVersion& version);

private:
    void handleCheckResult(const VUUpdateCheckResult& result);

    plat::NSButton* m_enableUpdateCheckCheckBox = nullptr;
    plat::NSButton* m_checkUpdatesButton = nullptr;
    UpdateRequest m_updateRequest;
    std::function<bool()> m_updatesAllowed;
    bool m_checking = false;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

}  // namespace app
