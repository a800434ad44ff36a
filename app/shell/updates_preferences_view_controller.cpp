/*
 * Runs the pane with the switch for automatic checks and the button for a check by hand. A press
 * has to pass several tests, then puts up a wait sheet and sends the request; the answer is queued
 * to the main queue, where the wait sheet is closed and handleCheckResult shows an offer, an
 * up-to-date message or an error. m_checking spans the time from the press to that queued block,
 * and m_alive tells the block whether the controller still exists. The switch only writes the
 * stored setting, which UpdateChecker reads at each of its checks.
 */
#include "app/shell/updates_preferences_view_controller.h"

#include <cctype>
#include <cstdio>
#include <string_view>
#include <utility>

#include "app/events/event_logger.h"
#include "app/shell/general_preferences_view_controller.h"
#include "app/shell/main_window_controller.h"
#include "app/shell/update_offer.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_user_defaults.h"
#include "cf/cf_string.h"
#include "dispatch/dispatch.h"

namespace app {

namespace {

// An empty error gets a general sentence, so the alert has a text even when the service gave no
// reason.
std::string ErrorDescription(const mcom::CFRef<plat::CFErrorRef>& error) {
    if (!error) {
        return plat::NSLocalizedString("The operation couldn’t be completed.");
    }
    return kaErrorDescription(error);
}

// An alert with one default button as a sheet on `window`; the alert lives
// until it is dismissed.
void ShowAlertSheet(plat::NSWindow* window, const std::string& message,
                    const std::string& information) {
    auto alert = std::make_shared<plat::NSAlert>();
    alert->setAlertStyle(plat::NSAlertStyle::warning);
    alert->setMessageText(message);
    alert->setInformativeText(information);
    alert->beginSheetModalForWindow(window, [alert](plat::NSModalResponse) {
        // Freed on a later turn: the handler runs inside the alert's own
        // button press.
        plat::dispatch_async(plat::dispatch_get_main_queue(), [alert] {});
    });
}

}  // namespace

UpdatesPreferencesViewController::UpdatesPreferencesViewController()
    : PreferencesWindowContentViewController("UpdatesPreferencesViewController") {
    setTitle("Updates");
    // The base class is given the addresses of the member pointers; the methods below test for
    // null where an outlet may not be connected.
    defineOutlet("enableUpdateCheckCheckBox", &m_enableUpdateCheckCheckBox);
    defineOutlet("checkUpdatesButton", &m_checkUpdatesButton);
    defineAction("enableUpdateCheckCheckBoxAction:",
                 [this](plat::NSObject* sender) { enableUpdateCheckCheckBoxAction(sender); });
    defineAction("checkForUpdateButtonPresed:",
                 [this](plat::NSObject* sender) { checkForUpdateButtonPresed(sender); });
    m_updateRequest = [](bool showUnpublished, const std::string& locale,
                         KaServerConnection::UpdateCompletion completion) {
        KaServerConnection::shared().getUpdateInformation(showUnpublished, locale,
                                                          std::move(completion));
    };
    // An empty function would count as permission in checkForUpdateButtonPresed, which tests it
    // before the call.
    m_updatesAllowed = [] { return updatesAllowedNow(); };
}

UpdatesPreferencesViewController::~UpdatesPreferencesViewController() {
    // The observer is registered as a raw pointer, so it has to be removed even when the view goes
    // without viewWillDisappear.
    AppPreferences::shared().removeThemeUpdateObserver(this);
}

void UpdatesPreferencesViewController::viewDidLoad() {
    PreferencesWindowContentViewController::viewDidLoad();
    AppPreferences::shared().addThemeUpdateObserver(this);
}

void UpdatesPreferencesViewController::viewWillAppear() {
    PreferencesWindowContentViewController::viewWillAppear();
    // viewDidLoad runs once, while viewWillDisappear removes the observer at each hiding, so a
    // second showing needs this call.
    AppPreferences::shared().addThemeUpdateObserver(this);
}

void UpdatesPreferencesViewController::viewWillDisappear() {
    AppPreferences::shared().removeThemeUpdateObserver(this);
    PreferencesWindowContentViewController::viewWillDisappear();
}

void UpdatesPreferencesViewController::reloadPreferences() {
    if (m_enableUpdateCheckCheckBox != nullptr) {
        // The setting stores "disabled" and the box shows "enabled", so the value is inverted here
        // and again in the box's action.
        m_enableUpdateCheckCheckBox->setState(AppPreferences::shared().updateCheckDisabled()
                                                  ? plat::NSControlStateValueOff
                                                  : plat::NSControlStateValueOn);
    }
}

void UpdatesPreferencesViewController::enableUpdateCheckCheckBoxAction(plat::NSObject*) {
    // Any state other than On, the mixed one included, is stored as disabled.
    const bool on = m_enableUpdateCheckCheckBox != nullptr &&
                    m_enableUpdateCheckCheckBox->state() == plat::NSControlStateValueOn;
    AppPreferences::shared().setUpdateCheckDisabled(!on);
}

std::string UpdatesPreferencesViewController::currentLanguageCode() {
    plat::NSUserDefaults global{std::string(plat::NSGlobalDomain)};
    // A missing locale becomes an empty string, which yields no letters and so ends as "en".
    const std::string locale = global.stringValue("AppleLocale").value_or("");
    // "de_CH", "pt-BR", "sr@latin": the letters before the first separator.
    std::string code;
    for (const char c : locale) {
        if (c == '_' || c == '-' || c == '@' || c == '.') {
            break;
        }
        // A single character that is no letter rejects the whole locale: "d1_CH" gives "en", not
        // "d". The cast is needed because isalpha is undefined for negative values, which bytes
        // above 127 have where char is signed.
        if (!std::isalpha(static_cast<unsigned char>(c))) {
            return "en";
        }
        code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Two or three letters are accepted: "PT-br" gives "pt" and "gsw_CH" gives "gsw", while "x" or
    // a four-letter word gives "en".
    return code.size() >= 2 && code.size() <= 3 ? code : std::string("en");
}

std::string UpdatesPreferencesViewController::upToDateMessage(const VUVersion& version) {
    std::string text =
        plat::NSLocalizedString("You're up-to-date! %@ is currently the newest version available.");
    // Filled in after translation, so each language can put the version where its grammar wants
    // it. The 2 is the length of "%@"; a translation without it is shown as it stands.
    if (const size_t at = text.find("%@"); at != std::string::npos) {
        text.replace(at, 2, version.description());
    }
    return text;
}

void UpdatesPreferencesViewController::checkForUpdateButtonPresed(plat::NSObject*) {
    // One check at a time. The flag is cleared only in the queued answer, so m_updateRequest has
    // to call its completion on failure too, or the button stays dead.
    if (m_checking) {
        return;
    }
    // isViewLoaded is asked first because view() would load the view just to find that it has no
    // window.
    plat::NSWindow* window = isViewLoaded() ? view()->window() : nullptr;
    if (window == nullptr) {
        // Not shown: no window to wait on or to answer on.
        return;
    }
    // This comes before the flag and the wait sheet, so a refusal leaves nothing to undo and the
    // button can be pressed again.
    if (m_updatesAllowed && !m_updatesAllowed()) {
        ShowAlertSheet(window, plat::NSLocalizedString("Updates can't be checked for right now."),
                       plat::NSLocalizedString("Wait until the current operation has finished, "
                                               "then try again."));
        return;
    }
    m_checking = true;
    std::function<void()> closeWaitSheet = mainWindowController().showWaitSheet(
        plat::NSLocalizedString("Checking for updates…"), window);
    // Holds no ownership: it expires with the controller, and the answer may come after that.
    std::weak_ptr<int> alive = m_alive;
    m_updateRequest(AppPreferences::shared().showUnpublishedUpdates(), currentLanguageCode(),
                    [this, alive, closeWaitSheet](std::shared_ptr<KaUpdateInformation> information,
                                                  KaError error) {
                        // Only captured values are used at this point; members wait for the queued
                        // block and its test of `alive`.
                        VUUpdateCheckResult result = VUUpdateCheckResult::from(information, error);
                        plat::dispatch_async(plat::dispatch_get_main_queue(),
                                             [this, alive, closeWaitSheet, result] {
                                                 // Closed before the test of `alive`, so the wait
                                                 // sheet goes away even when the controller is gone,
                                                 // and before handleCheckResult puts another sheet on
                                                 // the window.
                                                 if (closeWaitSheet) {
                                                     closeWaitSheet();
                                                 }
                                                 if (alive.expired()) {
                                                     return;
                                                 }
                                                 // Cleared before the answer is handled, so the early
                                                 // return in handleCheckResult cannot leave the
                                                 // button blocked.
                                                 m_checking = false;
                                                 handleCheckResult(result);
                                             });
                    });
}

void UpdatesPreferencesViewController::handleCheckResult(const VUUpdateCheckResult& result) {
    plat::NSWindow* window = isViewLoaded() ? view()->window() : nullptr;
    if (window == nullptr) {
        // The pane left its window meanwhile: nothing to show the answer on.
        std::puts("update check answer dropped: the pane is not shown");
        std::fflush(stdout);
        return;
    }
    // The list of skipped versions is not consulted: whoever asks by hand is offered a version
    // skipped earlier, which UpdateChecker would pass over in silence.
    if (std::shared_ptr<const VUUpdateItem> item = result.item()) {
        if (EventLogger* logger = EventLogger::shared()) {
            logger->logUpdateCheck(true, *item);
        }
        offerUpdate(*item, window);
    } else if (result.isNotFound()) {
        ShowAlertSheet(window, upToDateMessage(VUVersion::current()), "");
    } else {
        // What remains is a failure, possibly with an empty error, which ErrorDescription covers.
        ShowAlertSheet(window, ErrorDescription(result.error()), "");
    }
}

void UpdatesPreferencesViewController::offerUpdate(const VUUpdateItem& item,
                                                   plat::NSWindow* parent) {
    // The qualifier is needed: a plain offerUpdate would find this member first and call itself
    // without end.
    app::offerUpdate(item, parent);
}

void UpdatesPreferencesViewController::interfaceThemeDidChange() {
    // The color is fixed at the time of the call, so each change of theme has to come through here
    // again.
    const plat::NSColor color = AppPreferences::shared().currentTheme().labelColor();
    applyTitleColor(m_enableUpdateCheckCheckBox, color);
    applyTitleColor(m_checkUpdatesButton, color);
}

}  // namespace app
