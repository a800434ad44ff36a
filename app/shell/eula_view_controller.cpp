#include "app/shell/eula_view_controller.h"

#include <cstdio>

#include "app/events/event_logger.h"
#include "app/shell/main_window_controller.h"
#include "appkit/ns_application.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_button.h"
#include "appkit/ns_rtf.h"
#include "appkit/ns_text_view.h"

namespace app {

EULAViewController::EULAViewController() : plat::NSViewController("EULAViewController") {
    defineOutlet("licenseView", &m_licenseView);
    defineOutlet("checkBox", &m_checkBox);
    defineOutlet("agreeButton", &m_agreeButton);
    defineAction("agreePressed:", [this](plat::NSObject* s) { agreePressed(s); });
    defineAction("disagreePressed:", [this](plat::NSObject* s) { disagreePressed(s); });
    defineAction("analyticsChecked:", [this](plat::NSObject* s) { analyticsChecked(s); });
}

EULAViewController::~EULAViewController() = default;

void EULAViewController::loadView() {
    plat::NSViewController::loadView();
    std::optional<plat::NSAttributedString> document;
    plat::NSBundle* bundle = plat::NSBundle::mainBundle();
    const std::string path = bundle != nullptr ? bundle->pathForResource("License", "rtf") : "";
    if (path.empty()) {
        m_licenseError = "the application has no License.rtf";
    } else {
        document = plat::NSAttributedStringFromRTFFile(path, &m_licenseError);
    }
    if (m_licenseView != nullptr) {
        // Read, not edited: what the user agrees to stays as shipped.
        m_licenseView->setEditable(false);
    }
    if (document) {
        m_licenseError.clear();
        if (m_licenseView != nullptr) {
            m_licenseView->textStorage().replaceCharactersInRange(
                plat::NSMakeRange(0, m_licenseView->textStorage().length()), *document);
            m_licenseView->didChangeText();
        }
    } else {
        // Nobody can agree to a text they were not shown.
        std::printf("licence agreement not shown: %s\n", m_licenseError.c_str());
        std::fflush(stdout);
        if (m_licenseView != nullptr) {
            m_licenseView->setString(plat::NSLocalizedString(
                "The licence agreement could not be read. Please install the application again."));
        }
        if (m_agreeButton != nullptr) {
            m_agreeButton->setEnabled(false);
        }
    }
    preferencesChanged();
}

void EULAViewController::agreePressed(plat::NSObject* /*sender*/) {
    if (!m_licenseError.empty()) {
        return;
    }
    AppPreferences::shared().setAgreementAccepted(true);
    mainWindowController().showStartScreen();
}

void EULAViewController::disagreePressed(plat::NSObject* /*sender*/) {
    NSApp->terminate(nullptr);
}

void EULAViewController::analyticsChecked(plat::NSObject* /*sender*/) {
    const bool enabled =
        m_checkBox != nullptr && m_checkBox->state() == plat::NSControlStateValueOn;
    EventLogger::setAnalyticsEnabled(enabled);
}

void EULAViewController::preferencesChanged() {
    if (m_checkBox != nullptr) {
        m_checkBox->setState(AppPreferences::shared().analyticsDisabled()
                                 ? plat::NSControlStateValueOff
                                 : plat::NSControlStateValueOn);
    }
}

void EULAViewController::interfaceThemeUpdated() {
    if (m_checkBox != nullptr) {
        m_checkBox->setAppearance(AppPreferences::shared().currentTheme().sheetAppearance());
    }
}

}  // namespace app
